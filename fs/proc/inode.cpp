// Proc inodes: the record kept beside each VFS inode, inodes made from
// registered entries, and the directory operations of entry directories.
#include <tarvo/attr.h>
#include <tarvo/file.h>
#include <tarvo/pagemap.h>
#include <tarvo/string.h>
#include <tarvo/errno.h>
#include <tarvo/fs/libfs.h>
#include <tarvo/kmem_cache.h>
#include <tarvo/namei.h>
#include <tarvo/pid.h>
#include <tarvo/stat.h>

#include "internal.h"
#include "proc_base.h"

namespace tarvo {


static kmem_cache* proc_inode_cache;

void proc_inode_cache_start()
{
	proc_inode_cache = kmem_cache_create("proc_inode_cache", sizeof(proc_inode), 0, SLAB_PANIC, nullptr);
}

inode* proc_inode_alloc(vfs_superblock*)
{
	auto* pi = static_cast<proc_inode*>(kmem_cache_alloc_noprof(proc_inode_cache, GFP_KERNEL));
	if (!pi)
		return nullptr;
	memset(pi, 0, offsetof(proc_inode, vfs_inode));
	INIT_HLIST_NODE(&pi->sibling);
	return &pi->vfs_inode;
}

void proc_inode_free(inode* i) { kmem_cache_free(proc_inode_cache, PROC_I(i)); }

void proc_inode_evict(inode* i)
{
	truncate_inode_pages_final(&i->data);
	clear_inode(i);
	proc_inode* pi = PROC_I(i);
	if (pi->task_pid) {
		proc_pid_forget_inode(pi);
		put_pid(pi->task_pid);
		pi->task_pid = nullptr;
	}
	if (pi->entry) {
		proc_entry_put(pi->entry);
		pi->entry = nullptr;
	}
}

void* proc_entry_data(const inode* i) { return i->private_data; }

void* proc_get_parent_data(const inode* i) { return PDE(i)->parent->data; }

void proc_entry_make_permanent(proc_dir_entry* e)
{
	if (e)
		e->entry_flags |= PDE_PERMANENT;
}

// ---- Inodes from entries ----

static const inode_operations proc_empty_dir_iops = {
	.lookup = simple_lookup,
};

void proc_set_times(inode* i)
{
	timespec64 now = current_time(i);
	inode_set_atime_to_ts(i, now);
	inode_set_mtime_to_ts(i, now);
	inode_set_ctime_to_ts(i, now);
}

// Takes over the caller's reference on e, also on failure.
inode* proc_entry_get_inode(vfs_superblock* sb, proc_dir_entry* e)
{
	inode* i = new_inode(sb);
	if (!i) {
		proc_entry_put(e);
		return nullptr;
	}
	PROC_I(i)->entry = e;
	i->private_data = e->data;
	i->ino = e->inode_number;
	proc_set_times(i);
	if (S_ISDIR(e->mode) && !e->inode_ops) {
		i->mode = e->mode;
		i->ops = &proc_empty_dir_iops;
		i->fops = &simple_dir_operations;
		set_nlink(i, 2);
		i->flags |= S_IMMUTABLE;
		return i;
	}
	if (e->mode) {
		i->mode = e->mode;
		i->uid = e->owner_uid;
		i->gid = e->owner_gid;
	}
	if (e->size)
		i_size_write(i, e->size);
	if (e->link_count)
		set_nlink(i, e->link_count);
	i->ops = e->inode_ops;
	if (S_ISREG(i->mode))
		i->fops = (e->entry_flags & PDE_HAS_READ_ITER) ? &proc_iter_file_ops : &proc_plain_file_ops;
	else if (S_ISDIR(i->mode))
		i->fops = e->dir_ops;
	return i;
}

// ---- Directories of entries ----

dentry* proc_entry_lookup(inode* dir, dentry* d, proc_dir_entry* parent)
{
	read_lock(&proc_tree_lock);
	proc_dir_entry* e = proc_entry_find_child(parent, reinterpret_cast<const char*>(d->d_qname.chars),
						  d->d_qname.length);
	if (!e) {
		read_unlock(&proc_tree_lock);
		return static_cast<dentry*>(ERR_PTR(-ENOENT));
	}
	proc_entry_get(e);
	read_unlock(&proc_tree_lock);
	inode* i = proc_entry_get_inode(dir->sb, e);
	if (!i)
		return static_cast<dentry*>(ERR_PTR(-ENOMEM));
	d_set_d_op(d, e->dentry_ops);
	return d_splice_alias(i, d);
}

static dentry* proc_dir_lookup(inode* dir, dentry* d, unsigned int)
{
	if (proc_sb_info(dir->sb)->subset_mode == PROC_SUBSET_PID)
		return static_cast<dentry*>(ERR_PTR(-ENOENT));
	return proc_entry_lookup(dir, d, PDE(dir));
}

static bool emit_dots(file* f, dir_iter_ctx* ctx)
{
	if (ctx->pos == 0) {
		if (!dir_emit(ctx, ".", 1, file_inode(f)->ino, DT_DIR))
			return false;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		if (!dir_emit(ctx, "..", 2, d_parent_ino(file_dentry_of(f)), DT_DIR))
			return false;
		ctx->pos = 2;
	}
	return true;
}

int proc_entry_readdir(file* f, dir_iter_ctx* ctx, proc_dir_entry* dir)
{
	if (!emit_dots(f, ctx))
		return 0;
	read_lock(&proc_tree_lock);
	proc_dir_entry* e = proc_entry_child_at(dir, ctx->pos - 2);
	if (!e) {
		read_unlock(&proc_tree_lock);
		return 1;
	}
	for (;;) {
		proc_entry_get(e);
		read_unlock(&proc_tree_lock);
		if (!dir_emit(ctx, e->name, e->name_length, e->inode_number, fs_umode_to_dtype(e->mode))) {
			proc_entry_put(e);
			return 0;
		}
		ctx->pos++;
		read_lock(&proc_tree_lock);
		proc_dir_entry* next = proc_entry_next_sibling(e);
		// e may have been taken out meanwhile; its node is then cleared
		// and the walk ends here rather than follow a stale link.
		if (RB_EMPTY_NODE(&e->sibling_node))
			next = nullptr;
		proc_entry_put(e);
		e = next;
		if (!e) {
			read_unlock(&proc_tree_lock);
			return 1;
		}
	}
}

static int proc_dir_readdir(file* f, dir_iter_ctx* ctx)
{
	inode* i = file_inode(f);
	if (proc_sb_info(i->sb)->subset_mode == PROC_SUBSET_PID)
		return 1;
	return proc_entry_readdir(f, ctx, PDE(i));
}

// ---- Attributes ----

static int proc_entry_getattr(mount_idmap* idmap, const path* p, stat_record* sr, u32 request_mask, unsigned int)
{
	inode* i = d_inode(p->p_dentry);
	proc_dir_entry* e = PDE(i);
	if (e && e->link_count)
		set_nlink(i, e->link_count);
	generic_fillattr(idmap, request_mask, i, sr);
	return 0;
}

static int proc_entry_setattr(mount_idmap* idmap, dentry* d, attr_change* attr)
{
	inode* i = d_inode(d);
	proc_dir_entry* e = PDE(i);
	int err = setattr_prepare(idmap, d, attr);
	if (err)
		return err;
	setattr_copy(idmap, i, attr);
	e->owner_uid = i->uid;
	e->owner_gid = i->gid;
	e->mode = i->mode;
	return 0;
}

const inode_operations proc_dir_inode_ops = {
	.lookup = proc_dir_lookup,
	.setattr = proc_entry_setattr,
	.getattr = proc_entry_getattr,
};

const file_operations proc_dir_file_ops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_dir_readdir,
};

const inode_operations proc_file_inode_ops = {
	.setattr = proc_entry_setattr,
};

// ---- Dentries of entries ----

static int proc_misc_revalidate(dentry* d, unsigned int flags)
{
	if (flags & LK_LOCKFREE)
		return -ECHILD;
	inode* i = d_inode(d);
	if (!i)
		return 0;
	return atomic_read(&PDE(i)->use_count) >= 0;
}

static int proc_misc_delete(const dentry* d)
{
	inode* i = d_inode(d);
	return i && atomic_read(&PDE(i)->use_count) < 0;
}

const dentry_operations proc_misc_dentry_ops = {
	.revalidate = proc_misc_revalidate,
	.d_delete = proc_misc_delete,
};

const dentry_operations proc_always_dentry_ops = {
	.revalidate = [](dentry*, unsigned int) { return 0; },
	.d_delete = [](const dentry*) { return 1; },
};

} // namespace tarvo
