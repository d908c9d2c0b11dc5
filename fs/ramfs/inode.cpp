// ramfs: files that exist only in the page cache. Pages are never written
// back or evicted; every entry is pinned by an extra dentry reference until
// it is removed, so the dentry cache is the directory tree.
#include <tarvo/fs/libfs.h>

#include <tarvo/cred.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/kmem_cache.h>
#include <tarvo/open.h>
#include <tarvo/pagemap.h>
#include <tarvo/printk.h>
#include <tarvo/file.h>
#include <tarvo/seq_file.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/util.h>

#include "ramfs_internal.h"

namespace tarvo {

namespace {

constexpr unsigned long RAMFS_MAGIC = 0x858458f6;
constexpr umode_t RAMFS_DEFAULT_MODE = 0755;

struct ramfs_mount_opts {
	umode_t mode;
};

struct ramfs_fs_info {
	ramfs_mount_opts mount_opts;
};

extern const inode_operations ramfs_dir_inode_operations;

const file_operations ramfs_file_operations = {
	.llseek = generic_file_llseek,
	.read_iter = generic_file_read_iter,
	.write_iter = generic_file_write_iter,
	.mmap = generic_file_mmap,
	.fsync = noop_fsync,
};

const inode_operations ramfs_file_inode_operations = {
	.listxattr = ramfs_listxattr,
};

const inode_operations ramfs_symlink_inode_operations = {
	.get_link = simple_get_link,
	.listxattr = ramfs_listxattr,
};

const inode_operations ramfs_special_inode_operations = {
	.listxattr = ramfs_listxattr,
};

kmem_cache* ramfs_inode_cache;

inode* ramfs_alloc_inode(vfs_superblock*)
{
	auto* ri = static_cast<ramfs_inode*>(kmem_cache_alloc_noprof(ramfs_inode_cache, GFP_KERNEL));
	if (!ri)
		return nullptr;
	mem_xattr_store_init(&ri->xattrs);
	return &ri->vfs_inode;
}

void ramfs_free_inode(inode* i) { kmem_cache_free(ramfs_inode_cache, RAMFS_I(i)); }

int ramfs_show_options(seq_file*, dentry*);

// The pages go with the inode; a symbolic link also frees its target.
void ramfs_evict_inode(inode* i)
{
	truncate_inode_pages_final(&i->data);
	if (S_ISLNK(i->mode))
		kfree(i->link);
	mem_xattr_store_free(&RAMFS_I(i)->xattrs, nullptr);
	clear_inode(i);
}

const superblock_ops ramfs_ops = {
	.alloc_inode = ramfs_alloc_inode,
	.free_inode = ramfs_free_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = ramfs_evict_inode,
	.statfs = simple_statfs,
	.show_options = ramfs_show_options,
};

inode* ramfs_new_node(vfs_superblock* sb, const inode* dir, umode_t mode, dev_t dev)
{
	inode* i = new_inode(sb);
	if (!i)
		return nullptr;
	i->ino = get_next_ino();
	inode_init_owner(nullptr, i, dir, mode);
	i->data.ops = &ram_aops;
	mapping_set_gfp_mask(&i->data, GFP_HIGHUSER);
	mapping_set_flag(&i->data, as_flag::unevictable);
	simple_inode_init_ts(i);
	switch (mode & S_IFMT) {
	case S_IFREG:
		i->ops = &ramfs_file_inode_operations;
		i->fops = &ramfs_file_operations;
		break;
	case S_IFDIR:
		i->ops = &ramfs_dir_inode_operations;
		i->fops = &simple_dir_operations;
		inc_nlink(i); // "." as well as the name
		break;
	case S_IFLNK:
		i->ops = &ramfs_symlink_inode_operations;
		break;
	default:
		i->ops = &ramfs_special_inode_operations;
		init_special_inode(i, mode, dev);
		break;
	}
	return i;
}

void dir_touch(inode* dir)
{
	timespec64 now = inode_set_ctime_current(dir);
	inode_set_mtime_to_ts(dir, now);
}

int ramfs_make_node(mount_idmap*, inode* dir, dentry* d, umode_t mode, dev_t dev)
{
	inode* i = ramfs_new_node(dir->sb, dir, mode, dev);
	if (!i)
		return -ENOSPC;
	d_instantiate(d, i);
	(void)dentry_get(d); // pinned until removed
	dir_touch(dir);
	return 0;
}

int ramfs_make_dir(mount_idmap* idmap, inode* dir, dentry* d, umode_t mode)
{
	int err = ramfs_make_node(idmap, dir, d, mode | S_IFDIR, 0);
	if (!err)
		inc_nlink(dir);
	return err;
}

int ramfs_make_file(mount_idmap* idmap, inode* dir, dentry* d, umode_t mode, bool)
{
	return ramfs_make_node(idmap, dir, d, mode | S_IFREG, 0);
}

// The target is kept as the inode's in-memory link string: the page-cache
// form would need the page-symlink helpers, and the walk reads either.
int ramfs_symlink(mount_idmap*, inode* dir, dentry* d, const char* target)
{
	inode* i = ramfs_new_node(dir->sb, dir, S_IFLNK | 0777, 0);
	if (!i)
		return -ENOSPC;
	size_t len = strlen(target);
	i->link = kmemdup_nul(target, len, GFP_KERNEL);
	if (!i->link) {
		iput(i);
		return -ENOMEM;
	}
	i_size_write(i, s64(len));
	d_instantiate(d, i);
	(void)dentry_get(d);
	dir_touch(dir);
	return 0;
}

// An unnamed file (O_TMPFILE): no link yet, so the last close frees it
// unless linkat gives it a name first.
int ramfs_make_tmpfile(mount_idmap*, inode* dir, file* f, umode_t mode)
{
	inode* i = ramfs_new_node(dir->sb, dir, mode, 0);
	if (!i)
		return -ENOSPC;
	d_tmpfile(f, i);
	return finish_open(f, f->f_location.p_dentry, nullptr);
}

const inode_operations ramfs_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = ramfs_make_file,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = ramfs_symlink,
	.mkdir = ramfs_make_dir,
	.rmdir = simple_rmdir,
	.mknod = ramfs_make_node,
	.rename = simple_rename,
	.listxattr = ramfs_listxattr,
	.tmpfile = ramfs_make_tmpfile,
};

int ramfs_show_options(seq_file* m, dentry* root)
{
	const auto* fsi = static_cast<const ramfs_fs_info*>(root->d_super->fs_private);
	if (fsi->mount_opts.mode != RAMFS_DEFAULT_MODE)
		seq_printf(m, ",mode=%o", fsi->mount_opts.mode);
	return 0;
}

// ---- Mounting ----

enum ramfs_param { Opt_mode };

const fs_parameter_spec ramfs_fs_parameters[] = {
	fsparam_u32oct("mode", Opt_mode),
	fsparam_end(),
};

int ramfs_parse_param(fs_context* fc, fs_param_record* param)
{
	auto* fsi = static_cast<ramfs_fs_info*>(fc->sb_private);
	fs_parse_result result;
	int opt = fs_parse(fc, ramfs_fs_parameters, param, &result);
	if (opt == -ENOPARAM) {
		// "source" is the VFS's; every other unknown option is ignored.
		opt = vfs_parse_fs_param_source(fc, param);
		return opt == -ENOPARAM ? 0 : opt;
	}
	if (opt < 0)
		return opt;
	if (opt == Opt_mode)
		fsi->mount_opts.mode = umode_t(result.uint_32 & S_IALLUGO);
	return 0;
}

int ramfs_fill_super(vfs_superblock* sb, fs_context* fc)
{
	auto* fsi = static_cast<ramfs_fs_info*>(sb->fs_private);
	sb->max_bytes = 0x7FFFFFFFFFFFFFFFll;
	sb->block_size = 4096;
	sb->block_shift = 12;
	sb->magic = RAMFS_MAGIC;
	sb->ops = &ramfs_ops;
	sb->xattr_handlers = ramfs_xattr_handlers;
	sb->time_gran = 1;
	inode* root = ramfs_new_node(sb, nullptr, S_IFDIR | fsi->mount_opts.mode, 0);
	sb->root = d_make_root(root);
	return sb->root ? 0 : -ENOMEM;
}

int ramfs_get_tree(fs_context* fc) { return get_tree_nodev(fc, ramfs_fill_super); }

void ramfs_free_fc(fs_context* fc) { kfree(fc->sb_private); }

const fs_context_operations ramfs_context_ops = {
	.free = ramfs_free_fc,
	.parse_param = ramfs_parse_param,
	.get_tree = ramfs_get_tree,
};

int ramfs_init_fs_context(fs_context* fc)
{
	auto* fsi = static_cast<ramfs_fs_info*>(kzalloc(sizeof(ramfs_fs_info), GFP_KERNEL));
	if (!fsi)
		return -ENOMEM;
	fsi->mount_opts.mode = RAMFS_DEFAULT_MODE;
	fc->sb_private = fsi;
	fc->ops = &ramfs_context_ops;
	return 0;
}

void ramfs_kill_sb(vfs_superblock* sb)
{
	kfree(sb->fs_private);
	kill_litter_super(sb);
}

} // namespace

file_system_type ramfs_fs_type = {
	.name = "ramfs",
	.type_flags = FS_USERNS_MOUNT,
	.init_context = ramfs_init_fs_context,
	.parameters = ramfs_fs_parameters,
	.kill_instance = ramfs_kill_sb,
};

// Registered early: the root file system of the initial namespace is a
// ramfs, mounted before the initcalls run.
int init_ramfs_fs()
{
	ramfs_inode_cache = kmem_cache_create("ramfs_inode_cache", sizeof(ramfs_inode), 0, SLAB_PANIC, [](void* object) {
		inode_init_once(&static_cast<ramfs_inode*>(object)->vfs_inode);
	});
	return register_filesystem(&ramfs_fs_type);
}

} // namespace tarvo
