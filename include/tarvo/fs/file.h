// The open file: what a descriptor, a memory mapping or a kernel user holds
// while doing I/O on one object of the file tree. The record and its
// operations table live here with the other file-layer records; its
// allocation, reference counting and release belong to the open-files code.
#pragma once

#include <tarvo/atomic.h>
#include <tarvo/fs/mount.h>
#include <tarvo/llist.h>
#include <tarvo/mutex.h>
#include <tarvo/spinlock.h>
#include <tarvo/task_work.h>
#include <tarvo/types.h>

namespace tarvo {

struct inode;
struct cred;
struct address_space;
struct module;
struct kiocb;
struct iov_iter;
struct dir_iter_ctx;
struct poll_wait_table;
struct vm_area_struct;
struct file_lock;
struct file_lease;
struct pipe_info;
struct seq_file;
struct fown_record;
struct io_uring_cmd;
struct io_comp_batch;
struct epoll_links;

// f_open_mode bits.
constexpr u32 FM_READ = 0x1;
constexpr u32 FM_WRITE = 0x2;
constexpr u32 FM_SEEK = 0x4;
constexpr u32 FM_PREAD = 0x8;
constexpr u32 FM_PWRITE = 0x10;
constexpr u32 FM_CAN_ATOMIC_WRITE = 0x80;
constexpr u32 FM_KEEP_CMTIME = 0x800;
constexpr u32 FM_PATH_ONLY = 0x4000;
constexpr u32 FM_ATOMIC_POS = 0x8000;
constexpr u32 FM_WRITER = 0x10000;
constexpr u32 FM_CAN_READ = 0x20000;
constexpr u32 FM_CAN_WRITE = 0x40000;
constexpr u32 FM_OPENED = 0x80000;
constexpr u32 FM_CREATED = 0x100000;
constexpr u32 FM_STREAM = 0x200000;
constexpr u32 FM_CAN_ODIRECT = 0x400000;
constexpr u32 FM_BACKING = 0x1000000;
constexpr u32 FM_NONOTIFY = 0x2000000;
constexpr u32 FM_NONOTIFY_PERM = 0x4000000;
constexpr u32 FM_NOWAIT = 0x8000000;
constexpr u32 FM_NEED_UNMOUNT = 0x10000000;
constexpr u32 FM_NOACCOUNT = 0x20000000;

// The page cache's per-file readahead state (owned by the page cache).
struct file_ra_state {
	unsigned long start;
	unsigned int size;
	unsigned int async_size;
	unsigned int ra_pages;
	unsigned int mmap_miss;
	s64 prev_pos;
};

struct file {
	atomic_long_t f_count;
	spinlock_t f_state_lock;
	u32 f_open_mode;
	const struct file_operations* f_op;
	address_space* f_data_mapping;
	void* f_private;
	inode* f_node;
	u32 f_open_flags;
	u32 f_io_flags;
	const cred* f_opener_cred;
	path f_location;
	union {
		mutex f_pos_lock; // regular files and directories
		u64 f_poll_mark;  // pipes and FIFOs
	};
	s64 f_position;
	fown_record* f_owner_rec;
	u32 f_data_err_cursor;
	u32 f_fs_err_cursor;
	epoll_links* f_epoll_links;
	union {
		file_ra_state f_readahead;
		task_work_item f_task_work;
		llist_link f_llist;
	};
};

struct file_operations {
	module* owner;
	unsigned long fop_flags;
	s64 (*llseek)(file* f, s64 offset, int whence);
	ssize_t (*read)(file* f, char* ubuf, size_t count, s64* pos);
	ssize_t (*write)(file* f, const char* ubuf, size_t count, s64* pos);
	ssize_t (*read_iter)(kiocb* iocb, iov_iter* to);
	ssize_t (*write_iter)(kiocb* iocb, iov_iter* from);
	int (*iopoll)(kiocb* iocb, io_comp_batch* batch, unsigned int flags);
	int (*iterate_shared)(file* f, dir_iter_ctx* ctx);
	unsigned int (*poll)(file* f, poll_wait_table* pt);
	long (*unlocked_ioctl)(file* f, unsigned int cmd, unsigned long arg);
	long (*compat_ioctl)(file* f, unsigned int cmd, unsigned long arg);
	int (*mmap)(file* f, vm_area_struct* vma);
	int (*open)(inode* i, file* f);
	int (*flush)(file* f, void* owner);
	int (*release)(inode* i, file* f);
	int (*fsync)(file* f, s64 start, s64 end, int datasync);
	int (*fasync)(int fd, file* f, int on);
	int (*lock)(file* f, int cmd, file_lock* fl);
	unsigned long (*get_unmapped_area)(file* f, unsigned long addr, unsigned long len, unsigned long pgoff,
					   unsigned long flags);
	int (*check_flags)(int flags);
	int (*flock)(file* f, int cmd, file_lock* fl);
	ssize_t (*splice_write)(pipe_info* pipe, file* out, s64* ppos, size_t len, unsigned int flags);
	ssize_t (*splice_read)(file* in, s64* ppos, pipe_info* pipe, size_t len, unsigned int flags);
	void (*splice_eof)(file* f);
	int (*setlease)(file* f, int arg, file_lease** lease, void** priv);
	long (*fallocate)(file* f, int mode, s64 offset, s64 len);
	void (*show_fdinfo)(seq_file* m, file* f);
	ssize_t (*copy_file_range)(file* in, s64 pos_in, file* out, s64 pos_out, size_t len, unsigned int flags);
	s64 (*remap_file_range)(file* in, s64 pos_in, file* out, s64 pos_out, s64 len, unsigned int remap_flags);
	int (*fadvise)(file* f, s64 offset, s64 len, int advice);
	int (*uring_cmd)(io_uring_cmd* cmd, unsigned int issue_flags);
	int (*uring_cmd_iopoll)(io_uring_cmd* cmd, io_comp_batch* batch, unsigned int poll_flags);
};

[[nodiscard]] inline inode* file_inode(const file* f) { return f->f_node; }
[[nodiscard]] inline dentry* file_dentry_of(const file* f) { return f->f_location.p_dentry; }

} // namespace tarvo
