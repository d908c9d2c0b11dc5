// Reading a per-process proc file from the kernel: a private mount of proc,
// the calling kernel thread's own "stat" read whole again and again, set
// beside reads of a ramfs file holding the same bytes (the same work
// without generating the text); and a sysfs attribute (the online
// processors) read whole the same way on a private mount of sysfs.
#include <tarvo/fs.h> // before errno.h: it declares ENOPARAM itself
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/file.h>
#include <tarvo/open.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/sprintf.h>
#include <tarvo/startup_fs.h>
#include <tarvo/string.h>

#include <asm/tsc.h>

#include "ktest.h"

namespace tarvo {

// Instructions per whole read of f from its start (the TSC counts them
// under the benchmark's emulator); *bad counts reads that did not give
// `expect` bytes (or none, when expect is 0).
static u64 per_read(file* f, char* buf, size_t size, ssize_t expect, unsigned long rounds, unsigned long* bad)
{
	u64 t0 = rdtsc();
	for (unsigned long r = 0; r < rounds; r++) {
		s64 pos = 0;
		ssize_t n = kernel_read(f, buf, size, &pos);
		*bad += expect ? n != expect : n <= 0;
	}
	return (rdtsc() - t0) / rounds;
}

static file* open_sysfs_attribute(const char* name)
{
	file_system_type* type = get_fs_type("sysfs");
	mount_view* mnt = type ? kern_mount(type) : nullptr;
	if (IS_ERR_OR_NULL(mnt))
		return nullptr;
	path root = {mnt, mnt->mv_root};
	file* f = file_open_root(&root, name, O_RDONLY, 0);
	return IS_ERR(f) ? nullptr : f;
}

KTEST(proc_stat_read_bench)
{
	constexpr unsigned long ROUNDS = 2000;
	file_system_type* type = get_fs_type("proc");
	KEXPECT(type != nullptr);
	if (!type)
		return;
	mount_view* mnt = kern_mount(type);
	KEXPECT(!IS_ERR(mnt));
	if (IS_ERR(mnt))
		return;
	path root = {mnt, mnt->mv_root};
	char name[32];
	snprintf(name, sizeof(name), "%d/stat", task_pid_nr_current());
	file* stat = file_open_root(&root, name, O_RDONLY, 0);
	KEXPECT(!IS_ERR(stat));
	if (IS_ERR(stat))
		return;
	char text[512];
	s64 pos = 0;
	ssize_t len = kernel_read(stat, text, sizeof(text), &pos);
	KEXPECT(len > 0 && strstr(text, ") ") != nullptr);

	KEXPECT(startup_mkdir("/procbench", 0755) == 0);
	file* copy = filp_open("/procbench/stat", O_RDWR | O_CREAT, 0644);
	KEXPECT(!IS_ERR(copy));
	if (IS_ERR(copy))
		return;
	pos = 0;
	KEXPECT(kernel_write(copy, text, size_t(len), &pos) == len);

	file* attr = open_sysfs_attribute("devices/system/cpu/online");
	KEXPECT(attr != nullptr);
	if (!attr)
		return;
	unsigned long short_reads = 0;
	u64 stat_read = per_read(stat, text, sizeof(text), 0, ROUNDS, &short_reads);
	u64 ramfs_read = per_read(copy, text, sizeof(text), len, ROUNDS, &short_reads);
	u64 attr_read = per_read(attr, text, sizeof(text), 0, ROUNDS, &short_reads);
	KEXPECT(short_reads == 0);
	fput(attr);
	fput(copy);
	fput(stat);
	printk("procstatbench: rounds=%lu per_stat_read=%llu per_ramfs_read=%llu per_sysfs_read=%llu\n", ROUNDS,
	       static_cast<unsigned long long>(stat_read), static_cast<unsigned long long>(ramfs_read),
	       static_cast<unsigned long long>(attr_read));
}

} // namespace tarvo
