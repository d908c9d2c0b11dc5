// Descriptor tables: the per-process map from small integers to open files,
// with a close-on-exec bit per descriptor.
//
// Lifetimes. A `task_files` is shared by every task that uses it
// (`tf_users`); the last `files_put` closes what is left and frees it. Its
// current `fd_table` is published under RCU: lock-free lookups read the
// table and a slot, take a reference on the file only when its count is not
// zero, and then re-check slot and table. A replaced `fd_table` is freed
// after a grace period, and file records are type-stable under RCU, so a
// reader never touches freed memory of another type.
//
// Descriptor states: free -> reserved (open bit set, slot empty) ->
// installed (file in slot) -> free again when removed and closed.
#pragma once

#include <tarvo/atomic.h>
#include <tarvo/rcupdate.h>
#include <tarvo/spinlock.h>
#include <tarvo/thread_safety.h>
#include <tarvo/types.h>
#include <tarvo/wait.h>

namespace tarvo {

struct file;
struct task_struct;

constexpr unsigned int BITS_PER_FD_WORD = 64;
// Descriptors that live in the `task_files` record itself.
constexpr unsigned int NR_OPEN_DEFAULT = BITS_PER_FD_WORD;
// The largest table capacity: beyond it the slot array passes 2 GiB.
constexpr unsigned int FD_CAPACITY_LIMIT = 0x10000000;
// Bounds of the "nr_open" setting.
constexpr unsigned int NR_OPEN_MIN = 64;
constexpr unsigned int NR_OPEN_MAX = 0x7fffffc0;

// The resizable array record.
struct fd_table {
	unsigned int fdt_capacity; // a multiple of 64
	file** fdt_slots;	   // RCU-published
	unsigned long* fdt_cloexec;
	unsigned long* fdt_open;
	unsigned long* fdt_full; // bit i: word i of fdt_open is all ones
	rcu_head fdt_rcu;
};

// Lock order: the task lock, then tf_lock.
struct task_files {
	atomic_t tf_users;
	bool tf_resizing __guarded_by(tf_lock); // installers take tf_lock while set
	waitqueue_head tf_resize_wait;
	fd_table* tf_table; // RCU-published; changed under tf_lock
	fd_table tf_first_table;
	// Keeps tf_lock off the cache line of the fields lookups read.
	char tf_lock_pad[64];
	spinlock_t tf_lock;
	unsigned int tf_next_hint __guarded_by(tf_lock); // no descriptor below it is free
	unsigned long tf_cloexec_first;
	unsigned long tf_open_first;
	unsigned long tf_full_first;
	file* tf_first_slots[NR_OPEN_DEFAULT];
};

// The per-process descriptor limit "nr_open" (default 1048576).
extern unsigned int sysctl_nr_open;

// The current task's table; null for a task without one (kernel threads).
// The process code provides it.
[[nodiscard]] task_files* current_files();
// The soft RLIMIT_NOFILE of the caller.
[[nodiscard]] unsigned long current_nofile_limit();

// Installs `files` as the current task's table; returns the one it
// replaces.
task_files* current_files_replace(task_files* files);
// Fork: the child shares the parent's table (one more user) or gets a copy.
[[nodiscard]] int files_copy_for_task(task_struct* child, bool share);
// Exit: detaches the task's table and drops its use.
void files_exit(task_struct* t);
// Another task's table with a use taken (files_put it), or null.
[[nodiscard]] task_files* task_files_get(task_struct* t);

// A fresh table with one user and the embedded 64 slots; null when out of
// memory.
[[nodiscard]] task_files* files_alloc();
// A copy of `old` for fork or unshare; with a range, trailing descriptors
// inside [first, last] are left out. Error pointer on failure.
struct fd_range {
	unsigned int first;
	unsigned int last;
};
[[nodiscard]] task_files* files_dup(task_files* old, const fd_range* leave_out);
// Drops one user; the last closes every descriptor and frees the table.
void files_put(task_files* files);
// Closes every descriptor marked close-on-exec.
void files_close_on_exec(task_files* files);
// Calls fn(arg, file, fd) for each installed descriptor from `start` up,
// under tf_lock, until fn returns non-zero (returned).
int iterate_fd(task_files* files, unsigned int start, int (*fn)(const void* arg, file* f, unsigned int fd),
	       const void* arg);

// Allocation and installation in the current task's table.
[[nodiscard]] int get_unused_fd_flags(unsigned int open_flags);
[[nodiscard]] int fd_get_unused_below(unsigned int open_flags, unsigned long limit);
void put_unused_fd(unsigned int fd);
void fd_install(unsigned int fd, file* f);

// Counted lookups; null when the descriptor is not open (fget also refuses
// path-only files).
[[nodiscard]] file* fget(unsigned int fd);
[[nodiscard]] file* fget_raw(unsigned int fd);
[[nodiscard]] file* files_lookup_ref(task_files* files, unsigned int fd, unsigned int mode_mask);
[[nodiscard]] file* lookup_fdget_rcu(unsigned int fd);
[[nodiscard]] file* get_file_rcu(file** slot);
[[nodiscard]] file* get_file_active(file** slot);

// A light lookup's result: the file pointer, with FDPUT_FPUT when the caller
// holds a reference it must drop, and FDPUT_POS_UNLOCK when it holds the
// position lock.
constexpr unsigned long FDPUT_FPUT = 0x1;
constexpr unsigned long FDPUT_POS_UNLOCK = 0x2;
struct fd_ref {
	unsigned long word;
};
inline file* fd_file(fd_ref f) { return reinterpret_cast<file*>(f.word & ~3UL); }
[[nodiscard]] fd_ref fdget(unsigned int fd);
[[nodiscard]] fd_ref fd_get_raw(unsigned int fd);
[[nodiscard]] fd_ref fd_get_pos(unsigned int fd);
void fd_put(fd_ref f);
void file_pos_unlock(file* f);
// fd_put plus the position lock when bit 1 is set.
void fd_put_pos(fd_ref f);

// Removal and closing.
[[nodiscard]] file* fd_remove(unsigned int fd);
[[nodiscard]] int close_fd(unsigned int fd);
[[nodiscard]] int close_range(unsigned int first, unsigned int last, unsigned int flags);
constexpr unsigned int CLOSE_RANGE_UNSHARE = 0x2;
constexpr unsigned int CLOSE_RANGE_CLOEXEC = 0x4;

// The dup family.
[[nodiscard]] int fd_dup_from(unsigned int from, file* f, unsigned int open_flags);
[[nodiscard]] int fd_replace(unsigned int fd, file* f, unsigned int open_flags);
[[nodiscard]] int fd_dup(unsigned int old_fd);
[[nodiscard]] int fd_dup2(unsigned int old_fd, unsigned int new_fd);
[[nodiscard]] int fd_dup3(unsigned int old_fd, unsigned int new_fd, unsigned int flags);

// A file received from another process (message passing): installed at the
// lowest free descriptor (stored at user_fd first, when given), or at `fd`.
[[nodiscard]] int receive_fd(file* f, int* user_fd, unsigned int open_flags);
[[nodiscard]] int fd_receive_replace(int fd, file* f, unsigned int open_flags);

// Close-on-exec of one valid descriptor.
void fd_set_cloexec(unsigned int fd, bool on);
[[nodiscard]] bool fd_get_cloexec(unsigned int fd);

} // namespace tarvo
