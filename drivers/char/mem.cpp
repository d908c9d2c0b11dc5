// Memory devices (major 1): /dev/null, /dev/zero and /dev/full; their
// start-up also brings up the tty device files.
#include <tarvo/cdev.h>
#include <tarvo/file.h>
#include <tarvo/fs.h>
#include <tarvo/init.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/string.h>

#include <asm/uaccess.h>

#include "../tty/tty_internal.h"

namespace tarvo {

namespace {

ssize_t read_null(file*, char*, size_t, s64*) { return 0; }
ssize_t write_null(file*, const char*, size_t count, s64*) { return static_cast<ssize_t>(count); }

// Zeroes in page-sized steps; a fault after some bytes returns those.
ssize_t read_zero(file*, char* ubuf, size_t count, s64*)
{
	static const char zeroes[256] = {};
	size_t done = 0;
	while (done < count) {
		size_t n = count - done < sizeof(zeroes) ? count - done : sizeof(zeroes);
		size_t left = copy_to_user(ubuf + done, zeroes, n);
		done += n - left;
		if (left)
			return done ? static_cast<ssize_t>(done) : -EFAULT;
		if (task_signal_pending(get_current()))
			return done ? static_cast<ssize_t>(done) : -ERESTARTSYS;
	}
	return static_cast<ssize_t>(done);
}

ssize_t write_full(file*, const char*, size_t, s64*) { return -ENOSPC; }

s64 null_lseek(file* f, s64, int) { return f->f_position = 0; }

const file_operations null_fops = {
	.llseek = null_lseek,
	.read = read_null,
	.write = write_null,
};

const file_operations zero_fops = {
	.llseek = null_lseek,
	.read = read_zero,
	.write = write_null,
};

const file_operations full_fops = {
	.llseek = null_lseek,
	.read = read_zero,
	.write = write_full,
};

struct memdev {
	const char* name;
	unsigned int minor;
	const file_operations* fops;
};

constexpr memdev devlist[] = {
	{ "null", 3, &null_fops },
	{ "zero", 5, &zero_fops },
	{ "full", 7, &full_fops },
};

char_device mem_cdevs[sizeof(devlist) / sizeof(devlist[0])];

int chr_dev_init()
{
	if (register_chrdev_region(MKDEV(1, 0), 256, "mem") < 0)
		panic("unable to get major %d for memory devs\n", 1);
	for (size_t i = 0; i < sizeof(devlist) / sizeof(devlist[0]); i++) {
		cdev_init(&mem_cdevs[i], devlist[i].fops);
		if (cdev_add(&mem_cdevs[i], MKDEV(1, devlist[i].minor), 1))
			pr_err("mem: cannot add /dev/%s\n", devlist[i].name);
	}
	tty_files_init();
	return 0;
}
fs_initcall(chr_dev_init);

} // namespace

} // namespace tarvo
