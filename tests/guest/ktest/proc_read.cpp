// Reading a per-process proc file from the kernel: a private mount of proc,
// the calling kernel thread's own "stat" read whole again and again, set
// beside reads of a ramfs file holding the same bytes (the same work
// without generating the text).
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

	unsigned long short_reads = 0;
	u64 t0 = rdtsc();
	for (unsigned long r = 0; r < ROUNDS; r++) {
		pos = 0;
		short_reads += kernel_read(stat, text, sizeof(text), &pos) <= 0;
	}
	u64 t1 = rdtsc();
	for (unsigned long r = 0; r < ROUNDS; r++) {
		pos = 0;
		short_reads += kernel_read(copy, text, sizeof(text), &pos) != len;
	}
	u64 t2 = rdtsc();
	KEXPECT(short_reads == 0);
	fput(copy);
	fput(stat);
	printk("procstatbench: rounds=%lu per_stat_read=%llu per_ramfs_read=%llu\n", ROUNDS,
	       static_cast<unsigned long long>((t1 - t0) / ROUNDS), static_cast<unsigned long long>((t2 - t1) / ROUNDS));
}

} // namespace tarvo
