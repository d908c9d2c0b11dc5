// Memory devices (major 1): a fixed table of minors, each naming a device
// and the file operations an open switches to: /dev/null, /dev/port,
// /dev/zero, /dev/full, /dev/random, /dev/urandom and /dev/kmsg; the start-up also
// brings up the tty device files.
#include <tarvo/capability.h>
#include <tarvo/cdev.h>
#include <tarvo/file.h>
#include <tarvo/fs.h>
#include <tarvo/init.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/string.h>

#include <asm/io.h>
#include <asm/uaccess.h>

#include "../tty/tty_internal.h"
#include "dev_kmsg.h"
#include "random_internal.h"

namespace tarvo {

namespace {

constexpr int CAP_SYS_RAWIO = 17;
constexpr size_t ZERO_CHUNK = 4096;

s64 dev_null_seek(file* f, s64, int)
{
	f->f_position = 0;
	return 0;
}

ssize_t read_null(file*, char*, size_t, s64*) { return 0; }
ssize_t write_null(file*, const char*, size_t count, s64*) { return static_cast<ssize_t>(count); }
ssize_t write_full(file*, const char*, size_t, s64*) { return -ENOSPC; }

// Zeroes in 4096-byte chunks; a fault after some bytes returns those.
ssize_t dev_zero_read(file*, char* ubuf, size_t count, s64*)
{
	static const char zeroes[ZERO_CHUNK] = {};
	size_t done = 0;
	while (done < count) {
		size_t chunk = count - done < ZERO_CHUNK ? count - done : ZERO_CHUNK;
		size_t left = copy_to_user(ubuf + done, zeroes, chunk);
		done += chunk - left;
		if (left)
			return done ? static_cast<ssize_t>(done) : -EFAULT;
		if (task_signal_pending(get_current()))
			break;
		if (need_resched())
			__cond_resched();
	}
	return static_cast<ssize_t>(done);
}

int dev_port_open(inode*, file*) { return capable(CAP_SYS_RAWIO) ? 0 : -EPERM; }

// Port reads have side effects: bytes already read are reported even when
// a later store faults.
ssize_t dev_port_read(file* f, char* ubuf, size_t count, s64* pos)
{
	u64 port = static_cast<u64>(*pos);
	size_t done = 0;
	while (done < count && port < 65536) {
		u8 v = inb(static_cast<u16>(port));
		if (copy_to_user(ubuf + done, &v, 1))
			return done ? static_cast<ssize_t>(done) : -EFAULT;
		port++;
		done++;
	}
	*pos = static_cast<s64>(port);
	(void)f;
	return static_cast<ssize_t>(done);
}

ssize_t dev_port_write(file*, const char* ubuf, size_t count, s64* pos)
{
	u64 port = static_cast<u64>(*pos);
	size_t done = 0;
	while (done < count && port < 65536) {
		u8 v;
		if (copy_from_user(&v, ubuf + done, 1)) {
			if (done)
				break;
			return -EFAULT;
		}
		outb(v, static_cast<u16>(port));
		port++;
		done++;
	}
	*pos = static_cast<s64>(port);
	return static_cast<ssize_t>(done);
}

s64 dev_port_seek(file* f, s64 offset, int origin)
{
	inode* node = file_inode(f);
	down_write(&node->i_rwsem);
	s64 ret;
	switch (origin) {
	case 0:
		ret = offset;
		break;
	case 1:
		ret = f->f_position + offset;
		break;
	default:
		ret = -EINVAL;
		break;
	}
	if (ret >= 0 || origin < 2) {
		if (static_cast<u64>(ret) > 0xfffffffffffff000ull)
			ret = -EOVERFLOW;
		else
			f->f_position = ret;
	}
	up_write(&node->i_rwsem);
	return ret;
}

const file_operations dev_null_ops = {
	.llseek = dev_null_seek,
	.read = read_null,
	.write = write_null,
};

const file_operations dev_zero_ops = {
	.llseek = dev_null_seek,
	.read = dev_zero_read,
	.write = write_null,
};

const file_operations dev_full_ops = {
	.llseek = dev_null_seek,
	.read = dev_zero_read,
	.write = write_full,
};

const file_operations dev_port_ops = {
	.llseek = dev_port_seek,
	.read = dev_port_read,
	.write = dev_port_write,
	.open = dev_port_open,
};

struct mem_dev {
	unsigned int minor;
	const char* name;
	const file_operations* file_ops;
	u32 added_file_mode;
};

// Minors 0, 1, 2, 6, 10 are empty.
const mem_dev mem_dev_table[] = {
	{ 3, "null", &dev_null_ops, FM_NOWAIT },
	{ 4, "port", &dev_port_ops, 0 },
	{ 5, "zero", &dev_zero_ops, FM_NOWAIT },
	{ 7, "full", &dev_full_ops, 0 },
	{ 8, "random", &random_fops, FM_NOWAIT },
	{ 9, "urandom", &urandom_fops, FM_NOWAIT },
	{ 11, "kmsg", &kmsg_fops, 0 },
};

const mem_dev* mem_dev_of(unsigned int minor)
{
	for (const mem_dev& d : mem_dev_table)
		if (d.minor == minor)
			return &d;
	return nullptr;
}

int mem_dev_open(inode* node, file* f)
{
	const mem_dev* found = mem_dev_of(MINOR(node->rdev));
	if (!found)
		return -ENXIO;
	const mem_dev& dev = *found;
	f->f_op = dev.file_ops;
	f->f_open_mode |= dev.added_file_mode;
	if (dev.file_ops->open)
		return dev.file_ops->open(node, f);
	return 0;
}

const file_operations mem_major_ops = {
	.llseek = noop_llseek,
	.open = mem_dev_open,
};

int chr_dev_init()
{
	if (__register_chrdev(1, 0, 256, "mem", &mem_major_ops))
		pr_info("unable to get major %d for memory devs\n", 1);
	tty_files_init();
	return 0;
}
fs_initcall(chr_dev_init);

} // namespace

} // namespace tarvo
