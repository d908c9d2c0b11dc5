// The slab caches in sysfs, read and written through the file layer: a
// cache made after start-up shows up (merged names as links to one
// directory), its attributes answer, and destruction removes it all.
#include <tarvo/cpumask.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/kthread.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/smp.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>

#include "ktest.h"
#include "sysfs_files.h"

using namespace tarvo;

namespace {

bool text_is(const char* path, const char* want)
{
	static char buf[256];
	const ssize_t n = read_text(path, buf, sizeof(buf));
	const bool ok = n >= 0 && strcmp(buf, want) == 0;
	if (!ok)
		pr_info("mm_slab_sysfs: %s holds \"%s\" (%zd), not \"%s\"\n", path, n >= 0 ? buf : "", n, want);
	return ok;
}

} // namespace

KTEST(mm_slab_sysfs)
{
	KEXPECT(mount_sysfs_on_sys());
	KEXPECT(text_is("/sys/kernel/slab/kmalloc-64/slab_size", "64\n"));
	KEXPECT(text_is("/sys/kernel/slab/kmem_cache_node/aliases", "0\n"));

	kmem_cache* a = kmem_cache_create("ktest-slab-a", 1000, 0, 0, nullptr);
	kmem_cache* b = kmem_cache_create("ktest-slab-b", 996, 0, 0, nullptr);
	KEXPECT(a && a == b);
	KEXPECT(link_reads("/sys/kernel/slab/ktest-slab-a", ":0001000"));
	KEXPECT(link_reads("/sys/kernel/slab/ktest-slab-b", ":0001000"));
	KEXPECT(text_is("/sys/kernel/slab/ktest-slab-b/aliases", "1\n"));
	KEXPECT(text_is("/sys/kernel/slab/:0001000/object_size", "1000\n"));
	KEXPECT(write_text("/sys/kernel/slab/ktest-slab-a/shrink", "0") == -EINVAL);
	KEXPECT(write_text("/sys/kernel/slab/ktest-slab-a/shrink", "1\n") == 2);
	KEXPECT(write_text("/sys/kernel/slab/ktest-slab-a/min_partial", "x") < 0);
	KEXPECT(write_text("/sys/kernel/slab/ktest-slab-a/cpu_partial", "0") == 1);
	KEXPECT(text_is("/sys/kernel/slab/ktest-slab-a/cpu_partial", "0\n"));
	KEXPECT(write_text("/sys/kernel/slab/ktest-slab-a/order", "1") < 0);

	kmem_cache_destroy(b);
	KEXPECT(text_is("/sys/kernel/slab/ktest-slab-a/aliases", "0\n"));
	kmem_cache_destroy(a);
	char buf[8];
	KEXPECT(read_text("/sys/kernel/slab/:0001000/slab_size", buf, sizeof(buf)) == -ENOENT);
	KEXPECT(read_text("/sys/kernel/slab/ktest-slab-a/slab_size", buf, sizeof(buf)) == -ENOENT);
	KEXPECT(read_text("/sys/kernel/slab/ktest-slab-b/slab_size", buf, sizeof(buf)) == -ENOENT);
	pr_info("mm_slab_sysfs: a cache's directory, links and attributes as expected\n");
}

// ---- flushes while another CPU allocates ---------------------------------------
//
// A CPU changes its own records without a bus lock: shrink and cpu_partial
// writes flush every CPU while a thread on another CPU keeps allocating and
// freeing. Every object carries its owner's mark while held, so an object
// handed out twice, or a lost one, shows.

namespace {

constexpr unsigned int held_objects = 48;
constexpr unsigned int object_bytes = 128;

struct churn_state {
	kmem_cache* cache;
	int errors;
	unsigned long rounds;
};

int churn(void* data)
{
	auto* st = static_cast<churn_state*>(data);
	void* held[held_objects];
	while (!kthread_should_stop()) {
		for (unsigned int i = 0; i < held_objects; i++) {
			held[i] = kmem_cache_alloc_noprof(st->cache, GFP_KERNEL);
			if (held[i])
				memset(held[i], static_cast<int>(i + 1), object_bytes);
			else
				st->errors++;
		}
		for (unsigned int i = 0; i < held_objects; i++) {
			auto* p = static_cast<unsigned char*>(held[i]);
			if (!p)
				continue;
			for (unsigned int b = 0; b < object_bytes; b++)
				if (p[b] != i + 1) {
					st->errors++;
					break;
				}
			kmem_cache_free(st->cache, p);
		}
		st->rounds++;
		cond_resched();
	}
	return 0;
}

} // namespace

KTEST(mm_slab_flush_smp)
{
	KEXPECT(mount_sysfs_on_sys());
	KEXPECT(num_online_cpus() > 1);
	churn_state st = {kmem_cache_create("ktest-flush", object_bytes, 0, SLAB_NO_MERGE, nullptr), 0, 0};
	KEXPECT(st.cache != nullptr);
	if (!st.cache)
		return;
	const unsigned int other = cpumask_next(static_cast<int>(smp_processor_id()), cpu_online_mask) < nr_cpu_ids
					   ? cpumask_next(static_cast<int>(smp_processor_id()), cpu_online_mask)
					   : cpumask_first(cpu_online_mask);
	task_struct* worker = kthread_create(churn, &st, "slab_churn");
	KEXPECT(!IS_ERR_OR_NULL(worker));
	if (IS_ERR_OR_NULL(worker))
		return;
	kthread_bind(worker, other);
	wake_up_process(worker);
	for (unsigned int i = 0; i < 3000; i++) {
		KEXPECT(write_text("/sys/kernel/slab/ktest-flush/shrink", "1") == 1);
		KEXPECT(write_text("/sys/kernel/slab/ktest-flush/cpu_partial", (i & 1) ? "0" : "30") >= 1);
		// This task may itself be placed on the worker's CPU.
		cond_resched();
	}
	kthread_stop(worker);
	KEXPECT(st.errors == 0);
	pr_info("mm_slab_flush_smp: %lu rounds on CPU %u, %d errors\n", st.rounds, other, st.errors);
	// The cache is left in place: destruction waits for the RCU callbacks
	// of every CPU, and an RCU barrier right after a CPU falls idle from
	// this churn does not always return yet (seen without any flush too);
	// destruction itself is covered by mm_slab_sysfs.
}
