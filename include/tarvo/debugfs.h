// The debug file system: any part of the kernel publishes files and
// directories with its own file operations (or one of the ready-made value
// files) below /sys/kernel/debug. Every file operation runs inside a
// per-file guard, so removing a file waits for the operations running on
// it and later ones fail with EIO (ENOENT at open).
//
// Creators return the new dentry or an encoded error; callers normally
// ignore both (a null or error parent makes the children fail quietly).
#pragma once

#include <tarvo/atomic.h>
#include <tarvo/list.h>
#include <tarvo/types.h>

namespace tarvo {

struct dentry;
struct device;
struct file;
struct file_operations;
struct seq_file;

using umode_t = u16;

// Boot parameter "debugfs": bit 0 allows creating entries, bit 1 mounting.
constexpr unsigned int DEBUGFS_ALLOW_API = 0x1;
constexpr unsigned int DEBUGFS_ALLOW_MOUNT = 0x2;

struct debugfs_blob_wrapper {
	void* data;
	unsigned long size;
};

struct debugfs_u32_array {
	u32* array;
	u32 n_elements;
};

struct debugfs_reg32 {
	const char* name;
	unsigned long offset;
};

struct debugfs_regset32 {
	const debugfs_reg32* regs;
	int nregs;
	void* base;
};

dentry* debugfs_create_file(const char* name, umode_t mode, dentry* parent, void* data,
			    const file_operations* fops);
// Only open is guarded: the owner brackets its accesses with
// debugfs_file_get()/debugfs_file_put().
dentry* debugfs_create_file_unsafe(const char* name, umode_t mode, dentry* parent, void* data,
				   const file_operations* fops);
dentry* debugfs_create_file_size(const char* name, umode_t mode, dentry* parent, void* data,
				 const file_operations* fops, s64 size);
dentry* debugfs_create_dir(const char* name, dentry* parent);
dentry* debugfs_create_symlink(const char* name, dentry* parent, const char* target);

// A referenced dentry (dput it) or null.
[[nodiscard]] dentry* debugfs_lookup(const char* name, dentry* parent);
void debugfs_lookup_and_remove(const char* name, dentry* parent);
// The entry and everything below it; null and errors are ignored.
void debugfs_remove(dentry* d);
// Moves d from old_dir to new_dir as new_name (null directories are the
// root): d itself, or an encoded error (EINVAL when the name is taken).
dentry* debugfs_rename(dentry* old_dir, dentry* d, dentry* new_dir, const char* new_name);

// An operation that may block for long registers a cancellation while it
// waits: removing the file calls cancel(d, data) (at most once) so that the
// operation can return.
struct debugfs_cancellation {
	list_links link;
	void (*cancel)(dentry* d, void* data);
	void* data;
};
void debugfs_enter_cancellation(file* f, debugfs_cancellation* c);
void debugfs_leave_cancellation(file* f, debugfs_cancellation* c);

[[nodiscard]] int debugfs_file_get(dentry* d);
void debugfs_file_put(dentry* d);
[[nodiscard]] const file_operations* debugfs_real_fops(const file* f);
[[nodiscard]] bool debugfs_initialized();

// ---- Ready-made files ----
void debugfs_create_u8(const char* name, umode_t mode, dentry* parent, u8* value);
void debugfs_create_u16(const char* name, umode_t mode, dentry* parent, u16* value);
void debugfs_create_u32(const char* name, umode_t mode, dentry* parent, u32* value);
void debugfs_create_u64(const char* name, umode_t mode, dentry* parent, u64* value);
void debugfs_create_ulong(const char* name, umode_t mode, dentry* parent, unsigned long* value);
void debugfs_create_x8(const char* name, umode_t mode, dentry* parent, u8* value);
void debugfs_create_x16(const char* name, umode_t mode, dentry* parent, u16* value);
void debugfs_create_x32(const char* name, umode_t mode, dentry* parent, u32* value);
void debugfs_create_x64(const char* name, umode_t mode, dentry* parent, u64* value);
void debugfs_create_size_t(const char* name, umode_t mode, dentry* parent, size_t* value);
void debugfs_create_atomic_t(const char* name, umode_t mode, dentry* parent, atomic_t* value);
// The string is kmalloc'ed (or null) and replaced through the file; the
// old one is freed after a grace period.
void debugfs_create_str(const char* name, umode_t mode, dentry* parent, char** value);
void debugfs_create_bool(const char* name, umode_t mode, dentry* parent, bool* value);
dentry* debugfs_create_blob(const char* name, umode_t mode, dentry* parent, debugfs_blob_wrapper* blob);
void debugfs_create_u32_array(const char* name, umode_t mode, dentry* parent, debugfs_u32_array* array);
void debugfs_create_regset32(const char* name, umode_t mode, dentry* parent, debugfs_regset32* regset);
// A read-only file whose text show writes; show finds dev as the sequential
// file's private data. Remove the file before the device goes.
void debugfs_create_devm_seqfile(device* dev, const char* name, dentry* parent, int (*show)(seq_file* m, void* data));
void debugfs_print_regs32(seq_file* m, const debugfs_reg32* regs, int nregs, void* base, const char* prefix);

} // namespace tarvo
