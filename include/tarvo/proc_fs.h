// The proc entry tree: how a subsystem publishes files, directories and
// symbolic links under /proc.
//
// Publishers create entries below a parent (null = the proc root); names
// may hold '/' separators when every component but the last exists. Every
// call into a publisher's routines runs counted: removing an entry refuses
// new calls, waits for the running ones and calls the release routine of
// each file still open on it exactly once, so a publisher may free its
// data as soon as remove_proc_entry() returns. Entries made with the
// permanent flag skip the counting and can never be removed.
//
// Show routines of single-show files receive the entry's data as the
// sequential file's private pointer; sequential files find it through
// proc_entry_data(file_inode(m->sf_file)).
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct file;
struct inode;
struct kiocb;
struct iov_iter;
struct poll_wait_table;
struct vm_area_struct;
struct seq_file;
struct seq_operations;
struct proc_dir_entry;
struct tty_driver;

using umode_t = u16;

// proc_entry_ops.flags bits.
constexpr u32 PROC_ENTRY_PERMANENT = 0x1;

// The routines a publisher supplies for a file entry; any may be absent.
struct proc_entry_ops {
	u32 flags;
	int (*open)(inode* i, file* f);
	ssize_t (*read)(file* f, char* ubuf, size_t count, s64* pos);
	ssize_t (*read_iter)(kiocb* iocb, iov_iter* to);
	ssize_t (*write)(file* f, const char* ubuf, size_t count, s64* pos);
	s64 (*llseek)(file* f, s64 offset, int whence);
	int (*release)(inode* i, file* f);
	unsigned int (*poll)(file* f, poll_wait_table* pt);
	long (*ioctl)(file* f, unsigned int cmd, unsigned long arg);
	int (*mmap)(file* f, vm_area_struct* vma);
	unsigned long (*get_unmapped_area)(file* f, unsigned long addr, unsigned long len, unsigned long pgoff,
					   unsigned long flags);
};

// A show routine of a single-show file, and a handler that receives one
// whole written buffer, zero-terminated (0 = accepted).
using proc_show_t = int (*)(seq_file* m, void* v);
using proc_write_t = int (*)(file* f, char* buf, size_t count);

// ---- Creating entries (all return null on failure, after a warning) ----
proc_dir_entry* proc_create_data(const char* name, umode_t mode, proc_dir_entry* parent,
				 const proc_entry_ops* ops, void* data);
proc_dir_entry* proc_create(const char* name, umode_t mode, proc_dir_entry* parent, const proc_entry_ops* ops);
proc_dir_entry* proc_create_seq_private(const char* name, umode_t mode, proc_dir_entry* parent,
					const seq_operations* ops, unsigned int state_size, void* data);
inline proc_dir_entry* proc_create_seq_data(const char* name, umode_t mode, proc_dir_entry* parent,
					    const seq_operations* ops, void* data)
{
	return proc_create_seq_private(name, mode, parent, ops, 0, data);
}
inline proc_dir_entry* proc_create_seq(const char* name, umode_t mode, proc_dir_entry* parent,
				       const seq_operations* ops)
{
	return proc_create_seq_private(name, mode, parent, ops, 0, nullptr);
}
proc_dir_entry* proc_create_single_data(const char* name, umode_t mode, proc_dir_entry* parent, proc_show_t show,
					void* data);
inline proc_dir_entry* proc_create_single(const char* name, umode_t mode, proc_dir_entry* parent, proc_show_t show)
{
	return proc_create_single_data(name, mode, parent, show, nullptr);
}
// Mode 0 means 0555.
proc_dir_entry* proc_mkdir(const char* name, proc_dir_entry* parent);
proc_dir_entry* proc_mkdir_mode(const char* name, umode_t mode, proc_dir_entry* parent);
proc_dir_entry* proc_mkdir_data(const char* name, umode_t mode, proc_dir_entry* parent, void* data);
// force_lookup: the directory's dentries (and its children's) are always
// looked up again instead of being trusted from the cache.
proc_dir_entry* _proc_mkdir(const char* name, umode_t mode, proc_dir_entry* parent, void* data, bool force_lookup);
// A permanently empty directory in the root: nothing can be added below.
proc_dir_entry* proc_create_mount_point(const char* name);
// The target text is copied.
proc_dir_entry* proc_symlink(const char* name, proc_dir_entry* parent, const char* target);

// ---- Removing entries ----
void remove_proc_entry(const char* name, proc_dir_entry* parent);
// The entry and everything below it: 0, -ENOENT or -EINVAL.
int remove_proc_subtree(const char* name, proc_dir_entry* parent);
// The subtree of a known entry (null is ignored).
void proc_remove(proc_dir_entry* entry);

// ---- Attributes ----
void proc_set_size(proc_dir_entry* entry, s64 size);
void proc_set_user(proc_dir_entry* entry, u32 uid, u32 gid);
// Entries made through the generic calls receive whole writes here.
void proc_set_write_handler(proc_dir_entry* entry, proc_write_t handler);

// The data given at creation of the entry an inode was made from.
[[nodiscard]] void* proc_entry_data(const inode* i);
// The data of the parent of the inode's entry.
[[nodiscard]] void* proc_get_parent_data(const inode* i);

// ---- Dynamic inode numbers (also for other pseudo files) ----
[[nodiscard]] int proc_inum_alloc(unsigned int* inum);
void proc_inum_free(unsigned int inum);

// ---- The tty drivers' files in /proc/tty/driver ----
void proc_tty_driver_register(tty_driver* driver);
void proc_tty_driver_unregister(tty_driver* driver);

// ---- Start-up and the process-exit hook ----
// Creates the object caches and fixed entries and registers "proc".
void proc_start();

} // namespace tarvo
