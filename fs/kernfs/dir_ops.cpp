// Kernfs directories and links as the VFS sees them: lookup, revalidation
// after the tree changed underneath, reading in hash order that survives
// concurrent changes, the owner's directory hooks, and link text.
#include <tarvo/errno.h>
#include <tarvo/file.h>
#include <tarvo/fs/libfs.h>
#include <tarvo/namei.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>

#include "kernfs_internal.h"

namespace tarvo {

namespace {

// Directory positions that no child hash takes.
constexpr s64 POS_DOT_DOT = 1;
constexpr s64 POS_END = 0x7FFFFFFF;

kernfs_node* node_of(const inode* i) { return static_cast<kernfs_node*>(i->private_data); }
kernfs_node* dentry_node(const dentry* d) { return d_inode(d) ? node_of(d_inode(d)) : nullptr; }

// The tag a namespaced directory's children are looked up with on sb.
const void* tag_for(kernfs_node* dir, vfs_superblock* sb)
{
	return (dir->flags & KERNFS_NAMESPACED) ? kernfs_sb_tag(sb) : nullptr;
}

unsigned long change_seq_of(kernfs_node* dir)
{
	return __atomic_load_n(&dir->dir.change_seq, __ATOMIC_ACQUIRE);
}

dentry* kernfs_vfs_lookup(inode* dir, dentry* d, unsigned int)
{
	kernfs_node* parent = node_of(dir);
	kernfs_hierarchy* h = kernfs_hierarchy_of(parent);
	down_read(&h->kernfs_rwsem);
	kernfs_node* kn = kernfs_lookup_child(parent, reinterpret_cast<const char*>(d->d_qname.chars),
					      tag_for(parent, dir->sb));
	inode* i = nullptr;
	if (kn && !kernfs_is_active(kn)) {
		// Not yet activated: no dentry at all, so a later lookup finds it.
		up_read(&h->kernfs_rwsem);
		return nullptr;
	}
	if (kn) {
		i = kernfs_inode_of(dir->sb, kn);
		if (!i) {
			up_read(&h->kernfs_rwsem);
			return static_cast<dentry*>(ERR_PTR(-ENOMEM));
		}
	}
	d->d_stamp = change_seq_of(parent);
	up_read(&h->kernfs_rwsem);
	return d_splice_alias(i, d);
}

// The positive dentry d still names kn (tree lock held shared).
bool still_names(const dentry* d, kernfs_node* kn)
{
	if (!kernfs_is_active(kn))
		return false;
	dentry* parent = d->d_parent_entry;
	if (dentry_node(parent) != kn->parent)
		return false;
	if (d->d_qname.length != strlen(kn->name) ||
	    memcmp(d->d_qname.chars, kn->name, d->d_qname.length) != 0)
		return false;
	if (kn->parent && (kn->parent->flags & KERNFS_NAMESPACED) && kernfs_sb_tag(d->d_super) != kn->ns)
		return false;
	return true;
}

int kernfs_vfs_revalidate(dentry* d, unsigned int flags)
{
	if (flags & LK_LOCKFREE)
		return -ECHILD;
	if (d_is_negative(d)) {
		kernfs_hierarchy* h = kernfs_hierarchy_of_sb(d->d_super);
		down_read(&h->kernfs_rwsem);
		kernfs_node* parent = dentry_node(d->d_parent_entry);
		bool valid = !parent || change_seq_of(parent) == d->d_stamp;
		up_read(&h->kernfs_rwsem);
		return valid;
	}
	kernfs_node* kn = dentry_node(d);
	kernfs_hierarchy* h = kernfs_hierarchy_of(kn);
	down_read(&h->kernfs_rwsem);
	bool valid = still_names(d, kn);
	up_read(&h->kernfs_rwsem);
	return valid;
}

// A child usable by a reader of dir on this mount.
bool visible(kernfs_node* kn, const void* tag)
{
	return kernfs_is_active(kn) && (!tag || kn->ns == tag);
}

kernfs_node* next_child(kernfs_node* kn)
{
	rb_tree_node* n = rb_next(&kn->sibling);
	return n ? rb_entry(n, kernfs_node, sibling) : nullptr;
}

kernfs_node* skip_invisible(kernfs_node* kn, const void* tag)
{
	while (kn && !visible(kn, tag))
		kn = next_child(kn);
	return kn;
}

// Where reading resumes: the remembered node when it still stands at pos,
// else the child with hash pos or the last node the descent visited.
// Drops the remembered reference. Tree lock held shared.
kernfs_node* kernfs_readdir_seek(const void* tag, kernfs_node* dir, s64 pos, kernfs_node* remembered)
{
	kernfs_node* kn = nullptr;
	if (remembered) {
		if (kernfs_is_active(remembered) && remembered->parent == dir && kernfs_is_linked(remembered) &&
		    remembered->hash == u64(pos))
			kn = remembered;
		kernfs_put(remembered);
	}
	if (!kn && pos > POS_DOT_DOT && pos < POS_END) {
		rb_tree_node* n = dir->dir.children.node;
		while (n) {
			kn = rb_entry(n, kernfs_node, sibling);
			if (u64(pos) < kn->hash)
				n = n->left;
			else if (u64(pos) > kn->hash)
				n = n->right;
			else
				break;
		}
	}
	if (!kn && pos <= POS_DOT_DOT) {
		rb_tree_node* first = rb_first(&dir->dir.children);
		kn = first ? rb_entry(first, kernfs_node, sibling) : nullptr;
	}
	return skip_invisible(kn, tag);
}

kernfs_node* kernfs_readdir_step(const void* tag, kernfs_node* dir, s64 pos, kernfs_node* remembered)
{
	kernfs_node* kn = kernfs_readdir_seek(tag, dir, pos, remembered);
	return kn ? skip_invisible(next_child(kn), tag) : nullptr;
}

int kernfs_vfs_readdir(file* f, dir_iter_ctx* ctx)
{
	dentry* d = file_dentry_of(f);
	kernfs_node* dir = dentry_node(d);
	if (ctx->pos == 0) {
		if (!dir_emit(ctx, ".", 1, d_inode(d)->ino, DT_DIR))
			return 0;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		if (!dir_emit(ctx, "..", 2, d_parent_ino(d), DT_DIR))
			return 0;
		ctx->pos = 2;
	}
	kernfs_hierarchy* h = kernfs_hierarchy_of(dir);
	const void* tag = tag_for(dir, d->d_super);
	down_read(&h->kernfs_rwsem);
	auto* remembered = static_cast<kernfs_node*>(f->f_private);
	f->f_private = nullptr;
	kernfs_node* kn = kernfs_readdir_seek(tag, dir, ctx->pos, remembered);
	while (kn) {
		ctx->pos = kn->hash;
		kernfs_get(kn); // remembered across the unlocked emit
		f->f_private = kn;
		up_read(&h->kernfs_rwsem);
		if (!dir_emit(ctx, kn->name, int(strlen(kn->name)), kn->id, fs_umode_to_dtype(kn->mode)))
			return 0;
		down_read(&h->kernfs_rwsem);
		f->f_private = nullptr;
		kn = kernfs_readdir_step(tag, dir, ctx->pos, kn);
	}
	up_read(&h->kernfs_rwsem);
	ctx->pos = POS_END;
	return 0;
}

int kernfs_dir_close(inode*, file* f)
{
	kernfs_put(static_cast<kernfs_node*>(f->f_private));
	return 0;
}

const kernfs_dir_hooks* hooks_of(kernfs_node* kn)
{
	return kernfs_hierarchy_of(kn)->hooks;
}

int kernfs_vfs_mkdir(mount_idmap*, inode* dir, dentry* d, umode_t mode)
{
	kernfs_node* parent = node_of(dir);
	const kernfs_dir_hooks* hooks = hooks_of(parent);
	if (!hooks || !hooks->mkdir)
		return -EPERM;
	if (!kernfs_active_enter(parent))
		return -ENODEV;
	int err = hooks->mkdir(parent, reinterpret_cast<const char*>(d->d_qname.chars), mode);
	kernfs_active_exit(parent);
	return err;
}

int kernfs_vfs_rmdir(inode*, dentry* d)
{
	kernfs_node* kn = dentry_node(d);
	const kernfs_dir_hooks* hooks = hooks_of(kn);
	if (!hooks || !hooks->rmdir)
		return -EPERM;
	if (!kernfs_active_enter(kn))
		return -ENODEV;
	int err = hooks->rmdir(kn);
	kernfs_active_exit(kn);
	return err;
}

int kernfs_vfs_rename(mount_idmap*, inode*, dentry* old_dentry, inode* new_dir, dentry* new_dentry,
		      unsigned int flags)
{
	if (flags)
		return -EINVAL;
	kernfs_node* kn = dentry_node(old_dentry);
	kernfs_node* new_parent = node_of(new_dir);
	const kernfs_dir_hooks* hooks = hooks_of(kn);
	if (!hooks || !hooks->rename)
		return -EPERM;
	if (!kernfs_active_enter(kn))
		return -ENODEV;
	if (!kernfs_active_enter(new_parent)) {
		kernfs_active_exit(kn);
		return -ENODEV;
	}
	int err = hooks->rename(kn, new_parent, reinterpret_cast<const char*>(new_dentry->d_qname.chars));
	kernfs_active_exit(new_parent);
	kernfs_active_exit(kn);
	return err;
}

void free_link_text(void* buf) { kfree(buf); }

const char* kernfs_link_read(dentry* d, inode* i, link_release* done)
{
	if (!d)
		return static_cast<const char*>(ERR_PTR(-ECHILD));
	auto* buf = static_cast<char*>(kzalloc(4096, GFP_KERNEL));
	if (!buf)
		return static_cast<const char*>(ERR_PTR(-ENOMEM));
	kernfs_node* kn = node_of(i);
	kernfs_hierarchy* h = kernfs_hierarchy_of(kn);
	down_read(&h->kernfs_rwsem);
	int err = kernfs_link_target_text(kn->parent, kn->link.target, buf);
	up_read(&h->kernfs_rwsem);
	if (err) {
		kfree(buf);
		return static_cast<const char*>(ERR_PTR(err));
	}
	done->fn = free_link_text;
	done->arg = buf;
	return buf;
}

} // namespace

const inode_operations kernfs_dir_iops = {
	.lookup = kernfs_vfs_lookup,
	.permission = kernfs_vfs_permission,
	.mkdir = kernfs_vfs_mkdir,
	.rmdir = kernfs_vfs_rmdir,
	.rename = kernfs_vfs_rename,
	.setattr = kernfs_vfs_setattr,
	.getattr = kernfs_vfs_getattr,
};

const inode_operations kernfs_link_iops = {
	.get_link = kernfs_link_read,
	.permission = kernfs_vfs_permission,
	.setattr = kernfs_vfs_setattr,
	.getattr = kernfs_vfs_getattr,
};

const file_operations kernfs_dir_fops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = kernfs_vfs_readdir,
	.release = kernfs_dir_close,
};

const dentry_operations kernfs_dentry_ops = {
	.revalidate = kernfs_vfs_revalidate,
};

} // namespace tarvo
