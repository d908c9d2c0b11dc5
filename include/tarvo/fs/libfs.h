// Ready-made pieces for file systems whose data lives only in memory and
// whose directory tree is the dentry cache itself.
#pragma once

#include <tarvo/fs.h>

namespace tarvo {

struct folio;
struct kstatfs;

extern const file_operations simple_dir_operations;
extern const inode_operations simple_dir_inode_operations;
extern const dentry_operations simple_dentry_operations;
extern const inode_operations simple_symlink_inode_operations;
extern const address_space_ops ram_aops;

// ---- Small operations ----
int always_delete_dentry(const dentry* d);
int noop_fsync(file* f, s64 start, s64 end, int datasync);
ssize_t generic_read_dir(file* f, char* ubuf, size_t len, s64* pos);
const char* simple_get_link(dentry* d, inode* i, link_release* done);
void simple_inode_init_ts(inode* i);
void simple_rename_timestamp(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry);
[[nodiscard]] int simple_empty(dentry* d);
int simple_open(inode* i, file* f);
bool noop_dirty_folio(address_space* mapping, folio* f);
// The statistics of a file system without storage: its magic, 4096-byte
// blocks, 255-byte names and its device number as the identity.
int simple_statfs(dentry* d, kstatfs* buf);

// ---- Name operations ----
dentry* simple_lookup(inode* dir, dentry* d, unsigned int flags);
int simple_link(dentry* old_dentry, inode* dir, dentry* d);
int simple_unlink(inode* dir, dentry* d);
int simple_rmdir(inode* dir, dentry* d);
int simple_rename_exchange(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry);
int simple_rename(mount_idmap* idmap, inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry,
		  unsigned int flags);

// ---- Cursor directories ----
int dcache_dir_open(inode* i, file* f);
int dcache_dir_close(inode* i, file* f);
s64 dcache_dir_lseek(file* f, s64 offset, int whence);
int dcache_readdir(file* f, dir_iter_ctx* ctx);

// ---- Building file systems ----
struct fill_entry {
	const char* fe_name;
	const file_operations* fe_fops;
	int fe_mode;
};
[[nodiscard]] int simple_fill_super(vfs_superblock* sb, unsigned long magic, const fill_entry* files);

struct pseudo_fs_ctx {
	const superblock_ops* pf_super_ops;
	const struct xattr_handler* const* pf_xattr_handlers;
	const dentry_operations* pf_dentry_ops;
	u64 pf_magic;
};
[[nodiscard]] pseudo_fs_ctx* init_pseudo(fs_context* fc, unsigned long magic);
[[nodiscard]] int simple_pin_fs(file_system_type* type, mount_view** mount, int* count);
void simple_release_fs(mount_view** mount, int* count);
[[nodiscard]] inode* alloc_anon_inode(vfs_superblock* sb);
[[nodiscard]] int generic_check_addressable(unsigned int blocksize_bits, u64 num_blocks);

// ---- Buffers ----
ssize_t simple_read_from_buffer(void* to, size_t count, s64* ppos, const void* from, size_t available);
ssize_t simple_write_to_buffer(void* to, size_t available, s64* ppos, const void* from, size_t count);
ssize_t memory_read_from_buffer(void* to, size_t count, s64* ppos, const void* from, size_t available);

// ---- Inode versions ----
u64 inode_query_iversion(inode* i);
bool inode_maybe_inc_iversion(inode* i, bool force);

// ---- In-memory page operations ----
int simple_write_begin(file* f, address_space* mapping, loff_t pos, unsigned int len, folio** foliop, void** fsdata);
int ram_write_end(file* f, address_space* mapping, loff_t pos, unsigned int len, unsigned int copied, folio* fo,
		  void* fsdata);
int ram_read_folio(file* f, folio* fo);

} // namespace tarvo
