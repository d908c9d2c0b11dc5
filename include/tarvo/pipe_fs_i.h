// Pipes: a ring of page-sized buffers shared by a reading and a writing
// side. Anonymous pipes live on the internal "pipefs"; named pipes (FIFOs)
// are inodes of any file system whose open attaches the same record.
//
// Lifetime: a `pipe_info` hangs on its inode while any file has it open
// (`open_files`, under the inode's spin lock) and is freed with the last.
// `head` and `tail` run freely; the occupancy is head - tail and slot i is
// slots[i & (slot_count - 1)]. `mutex` guards the record; poll reads head
// and tail without it, and resizing also holds rd_wait's lock.
#pragma once

#include <tarvo/mutex.h>
#include <tarvo/types.h>
#include <tarvo/wait.h>

namespace tarvo {

struct file;
struct inode;
struct page;
struct pipe_info;
struct fasync_entry;
struct kiocb;
struct iov_iter;

// pipe_buf::flags.
constexpr u32 PIPE_BUF_FLAG_STOLEN = 0x1;
constexpr u32 PIPE_BUF_FLAG_ATOMIC = 0x2;
constexpr u32 PIPE_BUF_FLAG_GIFT = 0x4;
constexpr u32 PIPE_BUF_FLAG_PACKET = 0x8;   // a read consumes the whole buffer
constexpr u32 PIPE_BUF_FLAG_CAN_MERGE = 0x10; // a small write may append
constexpr u32 PIPE_BUF_FLAG_WHOLE = 0x20;     // a read must take all of it

// The atomic write size and the default ring.
constexpr unsigned int PIPE_BUF = 4096;
constexpr unsigned int PIPE_DEF_BUFFERS = 16;
constexpr u32 PIPEFS_MAGIC = 0x50495045;

struct pipe_buf_ops;

struct pipe_buf {
	page* pg;
	u32 offset;
	u32 len;
	const pipe_buf_ops* ops; // null: the slot is free
	u32 flags;
	u64 private_value;
};

struct pipe_buf_ops {
	int (*confirm)(pipe_info* pipe, pipe_buf* buf); // may be null
	void (*release)(pipe_info* pipe, pipe_buf* buf);
	bool (*try_steal)(pipe_info* pipe, pipe_buf* buf);
	bool (*get)(pipe_info* pipe, pipe_buf* buf);
};

struct pipe_info {
	mutex pipe_mutex;
	waitqueue_head rd_wait;
	waitqueue_head wr_wait;
	u32 head;
	u32 tail;
	u32 usable_slots;
	u32 slot_count;
	u32 charged_slots;
	u32 readers;
	u32 writers;
	u32 open_files; // under the inode's spin lock
	u32 reader_opens;
	u32 writer_opens;
	bool polled;
	page* spare_page;
	fasync_entry* async_readers;
	fasync_entry* async_writers;
	pipe_buf* slots;
	u32 owner_uid; // the user charged for the slots
};

inline u32 pipe_occupancy(u32 head, u32 tail) { return head - tail; }
inline bool pipe_empty(u32 head, u32 tail) { return head == tail; }
inline bool pipe_full(u32 head, u32 tail, u32 limit) { return pipe_occupancy(head, tail) >= limit; }
inline pipe_buf* pipe_slot(const pipe_info* pipe, u32 index) { return &pipe->slots[index & (pipe->slot_count - 1)]; }

// Settings ("pipe-max-size", "pipe-user-pages-soft", "pipe-user-pages-hard").
extern unsigned int pipe_max_size;
extern unsigned long pipe_user_pages_soft;
extern unsigned long pipe_user_pages_hard;

// A size rounded to what a pipe can have: 0 above 2^31, at least 4096,
// else the next power of two.
[[nodiscard]] unsigned int pipe_size_round(unsigned long size);

// Per-user slot accounting: the user's new total after moving `uid`'s
// charge from `old_slots` to `new_slots`.
unsigned long pipe_user_charge(u32 uid, unsigned long old_slots, unsigned long new_slots);
[[nodiscard]] bool pipe_user_too_many_soft(unsigned long total);
[[nodiscard]] bool pipe_user_too_many_hard(unsigned long total);

[[nodiscard]] pipe_info* pipe_info_alloc();
void pipe_info_free(pipe_info* pipe);
void pipe_info_put(inode* node, pipe_info* pipe);

void pipe_lock(pipe_info* pipe);
void pipe_unlock(pipe_info* pipe);
void pipe_lock_pair(pipe_info* a, pipe_info* b);
[[nodiscard]] int pipe_sleep_readable(pipe_info* pipe);
[[nodiscard]] int pipe_sleep_writable(pipe_info* pipe);
[[nodiscard]] pipe_info* pipe_of_file(const file* f);
[[nodiscard]] long pipe_size_fcntl(file* f, unsigned int cmd, unsigned int arg);
[[nodiscard]] int pipe_ring_resize(pipe_info* pipe, unsigned int slots);

bool generic_pipe_buf_get(pipe_info* pipe, pipe_buf* buf);
void generic_pipe_buf_release(pipe_info* pipe, pipe_buf* buf);
bool generic_pipe_buf_try_steal(pipe_info* pipe, pipe_buf* buf);

// Makes a pipe's two files (read end first), or creates and installs them
// as two descriptors.
[[nodiscard]] int pipe_create_files(file** files, unsigned int flags);
[[nodiscard]] int pipe_create_installed(int* fds, unsigned int flags);

extern const struct file_operations pipe_file_ops;

} // namespace tarvo
