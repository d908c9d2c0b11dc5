// The slab caches in sysfs, read and written through the file layer: a
// cache made after start-up shows up (merged names as links to one
// directory), its attributes answer, and destruction removes it all.
#include <tarvo/errno.h>
#include <tarvo/printk.h>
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
