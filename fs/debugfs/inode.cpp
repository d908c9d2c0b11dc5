// The debug file system: its type and mount options, boot-time enabling,
// and creating, looking up and removing entries through an internal mount
// that stays pinned while any entry exists.
#include <tarvo/debugfs.h>

#include <tarvo/cred.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fs/fs_context.h>
#include <tarvo/fs/inode.h>
#include <tarvo/fs/libfs.h>
#include <tarvo/fs/mount.h>
#include <tarvo/fs/super.h>
#include <tarvo/init.h>
#include <tarvo/kobject.h>
#include <tarvo/kstrtox.h>
#include <tarvo/mnt_idmap.h>
#include <tarvo/namei.h>
#include <tarvo/pagemap.h>
#include <tarvo/printk.h>
#include <tarvo/seq_file.h>
#include <tarvo/slab.h>
#include <tarvo/stat.h>
#include <tarvo/string.h>
#include <tarvo/sysfs.h>
#include <tarvo/util.h>

#include "internal.h"

namespace tarvo {

// The top "kernel" directory of sysfs (the device model makes it).
extern kobject* kernel_kobj;

namespace {

constexpr unsigned long DEBUGFS_MAGIC = 0x64626720;
constexpr umode_t DEBUGFS_DEFAULT_MODE = 0700;

constexpr unsigned int OPT_UID = 0x1, OPT_GID = 0x2, OPT_MODE = 0x4;

unsigned int debugfs_allow_bits = DEBUGFS_ALLOW_API | DEBUGFS_ALLOW_MOUNT;
bool debugfs_ready;
mount_view* debugfs_pinned_mount;
int debugfs_pin_count;

struct debugfs_options {
	u32 uid;
	u32 gid;
	umode_t mode;
	unsigned int given;
};

int __init debugfs_kernel_param(char* value)
{
	if (!value)
		return 0;
	if (!strcmp(value, "on"))
		debugfs_allow_bits = DEBUGFS_ALLOW_API | DEBUGFS_ALLOW_MOUNT;
	else if (!strcmp(value, "no-mount"))
		debugfs_allow_bits = DEBUGFS_ALLOW_API;
	else if (!strcmp(value, "off"))
		debugfs_allow_bits = 0;
	return 0;
}
early_param("debugfs", debugfs_kernel_param);

// ---- Mount options ----

int debugfs_take_option(fs_context* fc, fs_param_record* param)
{
	auto* opts = static_cast<debugfs_options*>(fc->sb_private);
	if (!strcmp(param->key, "source"))
		return vfs_parse_fs_param_source(fc, param);
	if (param->kind != fs_value_is_string || !param->string)
		return 0; // unknown or valueless options are ignored
	unsigned int n;
	if (!strcmp(param->key, "uid")) {
		if (kstrtouint(param->string, 0, &n))
			return -EINVAL;
		opts->uid = n;
		opts->given |= OPT_UID;
	} else if (!strcmp(param->key, "gid")) {
		if (kstrtouint(param->string, 0, &n))
			return -EINVAL;
		opts->gid = n;
		opts->given |= OPT_GID;
	} else if (!strcmp(param->key, "mode")) {
		if (kstrtouint(param->string, 8, &n))
			return -EINVAL;
		opts->mode = static_cast<umode_t>(n & 07777);
		opts->given |= OPT_MODE;
	}
	return 0;
}

// The root takes the given mode, uid and gid; the first fill takes all.
void apply_options(vfs_superblock* sb, const debugfs_options* opts, bool first)
{
	auto* current = static_cast<debugfs_options*>(sb->fs_private);
	inode* root = sb->root->d_node;
	if (first || (opts->given & OPT_MODE)) {
		current->mode = opts->mode;
		root->mode = static_cast<umode_t>((root->mode & S_IFMT) | opts->mode);
	}
	if (first || (opts->given & OPT_UID)) {
		current->uid = opts->uid;
		root->uid = opts->uid;
	}
	if (first || (opts->given & OPT_GID)) {
		current->gid = opts->gid;
		root->gid = opts->gid;
	}
}

int debugfs_options_text(seq_file* m, dentry* root)
{
	const auto* o = static_cast<const debugfs_options*>(root->d_super->fs_private);
	if (o->uid)
		seq_printf(m, ",uid=%u", o->uid);
	if (o->gid)
		seq_printf(m, ",gid=%u", o->gid);
	if (o->mode != DEBUGFS_DEFAULT_MODE)
		seq_printf(m, ",mode=%o", o->mode);
	return 0;
}

void debugfs_evict_inode(inode* i)
{
	truncate_inode_pages_final(&i->data);
	if (S_ISLNK(i->mode))
		kfree(i->link);
	clear_inode(i);
}

void debugfs_dentry_release(dentry* d)
{
	auto word = reinterpret_cast<unsigned long>(d->d_fs_private);
	if (word && !(word & DEBUGFS_FOPS_MARKER))
		kfree(reinterpret_cast<debugfs_file_guard*>(word));
}

const dentry_operations debugfs_dentry_ops = {
	.d_delete = always_delete_dentry,
	.release = debugfs_dentry_release,
};

const superblock_ops debugfs_sops = {
	.drop_inode = generic_delete_inode,
	.evict_inode = debugfs_evict_inode,
	.show_options = debugfs_options_text,
};

// A fresh super block has taken over the mounting context's options.
int debugfs_fill(vfs_superblock* sb, fs_context*)
{
	sb->magic = DEBUGFS_MAGIC;
	sb->ops = &debugfs_sops;
	sb->dentry_ops = &debugfs_dentry_ops;
	sb->time_gran = 1;
	inode* i = new_inode(sb);
	if (!i)
		return -ENOMEM;
	i->ino = 1;
	simple_inode_init_ts(i);
	i->mode = S_IFDIR | DEBUGFS_DEFAULT_MODE;
	i->ops = &simple_dir_inode_operations;
	i->fops = &simple_dir_operations;
	set_nlink(i, 2);
	sb->root = d_make_root(i);
	if (!sb->root)
		return -ENOMEM;
	apply_options(sb, static_cast<debugfs_options*>(sb->fs_private), true);
	return 0;
}

// Mounting the existing super block again applies the new options.
int debugfs_mount_tree(fs_context* fc)
{
	int err = get_tree_single(fc, debugfs_fill);
	if (err)
		return err;
	if (fc->sb_private)
		apply_options(fc->root->d_super, static_cast<debugfs_options*>(fc->sb_private), false);
	return 0;
}

int debugfs_reconfigure(fs_context* fc)
{
	apply_options(fc->root->d_super, static_cast<debugfs_options*>(fc->sb_private), false);
	return 0;
}

void debugfs_free_context(fs_context* fc) { kfree(fc->sb_private); }

const fs_context_operations debugfs_context_ops = {
	.free = debugfs_free_context,
	.parse_param = debugfs_take_option,
	.get_tree = debugfs_mount_tree,
	.reconfigure = debugfs_reconfigure,
};

int debugfs_mount_init(fs_context* fc)
{
	auto* opts = static_cast<debugfs_options*>(kzalloc(sizeof(debugfs_options), GFP_KERNEL));
	if (!opts)
		return -ENOMEM;
	opts->mode = DEBUGFS_DEFAULT_MODE;
	fc->sb_private = opts;
	fc->ops = &debugfs_context_ops;
	return 0;
}

void debugfs_kill(vfs_superblock* sb)
{
	void* opts = sb->fs_private;
	kill_litter_super(sb);
	kfree(opts);
}

file_system_type debugfs_fs_type = {
	.name = "debugfs",
	.init_context = debugfs_mount_init,
	.kill_instance = debugfs_kill,
};

// ---- Creating entries ----

dentry* pinned_root() { return debugfs_pinned_mount->mv_root; }

// The negative dentry of a new entry with the parent locked and the mount
// pinned for the entry, or an encoded error with neither.
dentry* begin_create(const char* name, dentry* parent)
{
	if (!(debugfs_allow_bits & DEBUGFS_ALLOW_API))
		return static_cast<dentry*>(ERR_PTR(-EPERM));
	if (!debugfs_ready)
		return static_cast<dentry*>(ERR_PTR(-ENOENT));
	if (IS_ERR(parent))
		return parent;
	int err = simple_pin_fs(&debugfs_fs_type, &debugfs_pinned_mount, &debugfs_pin_count);
	if (err) {
		pr_err("debugfs: Unable to pin filesystem for file '%s'\n", name);
		return static_cast<dentry*>(ERR_PTR(err));
	}
	if (!parent)
		parent = pinned_root();
	inode_lock(parent->d_node);
	dentry* d;
	if (parent->d_node->flags & S_DEAD)
		d = static_cast<dentry*>(ERR_PTR(-ENOENT));
	else
		d = lookup_one_len(name, parent, static_cast<int>(strlen(name)));
	if (!IS_ERR(d) && d_is_positive(d)) {
		if (d_is_dir(d))
			pr_err("debugfs: Directory '%s' with parent '%s' already present!\n", name,
			       reinterpret_cast<const char*>(parent->d_qname.chars));
		else
			pr_err("debugfs: File '%s' in directory '%s' already present!\n", name,
			       reinterpret_cast<const char*>(parent->d_qname.chars));
		dput(d);
		d = static_cast<dentry*>(ERR_PTR(-EEXIST));
	}
	if (IS_ERR(d)) {
		inode_unlock(parent->d_node);
		simple_release_fs(&debugfs_pinned_mount, &debugfs_pin_count);
	}
	return d;
}

dentry* abort_create(dentry* d)
{
	inode_unlock(d->d_parent_entry->d_node);
	dput(d);
	simple_release_fs(&debugfs_pinned_mount, &debugfs_pin_count);
	return static_cast<dentry*>(ERR_PTR(-ENOMEM));
}

// The dentry's lookup reference stays as the entry's pin in the tree.
dentry* end_create(dentry* d)
{
	inode_unlock(d->d_parent_entry->d_node);
	return d;
}

inode* new_entry_inode(vfs_superblock* sb, umode_t mode)
{
	inode* i = new_inode(sb);
	if (!i)
		return nullptr;
	i->ino = get_next_ino();
	simple_inode_init_ts(i);
	i->mode = mode;
	return i;
}

dentry* create_file_with(const char* name, umode_t mode, dentry* parent, void* data,
			 const file_operations* proxy, const file_operations* real)
{
	if (!(mode & S_IFMT))
		mode |= S_IFREG;
	dentry* d = begin_create(name, parent);
	if (IS_ERR(d))
		return d;
	inode* i = new_entry_inode(d->d_super, mode);
	if (!i) {
		pr_err("debugfs: out of free dentries, can not create file '%s'\n", name);
		return abort_create(d);
	}
	i->private_data = data;
	i->fops = proxy;
	d->d_fs_private = reinterpret_cast<void*>(
		reinterpret_cast<unsigned long>(real ? real : &debugfs_noop_ops) | DEBUGFS_FOPS_MARKER);
	d_instantiate(d, i);
	return end_create(d);
}

// ---- Removing entries ----

// A positive child of dir with a reference, or null.
dentry* first_positive_child(dentry* dir)
{
	dentry* found = nullptr;
	spin_lock(&dir->d_ref.lock);
	for (hlist_node* n = dir->d_child_list.first; n && !found; n = n->next) {
		dentry* child = entry_of(n, dentry, d_sibling_link);
		if (d_is_positive(child) && !d_unhashed(child))
			found = dentry_get(child);
	}
	spin_unlock(&dir->d_ref.lock);
	return found;
}

// Bottom-up: the children of a directory before the directory itself.
void remove_tree(dentry* d)
{
	inode* dir = d->d_parent_entry->d_node;
	if (d_is_dir(d)) {
		inode_lock(d->d_node);
		while (dentry* child = first_positive_child(d)) {
			inode_unlock(d->d_node);
			remove_tree(child);
			dput(child);
			inode_lock(d->d_node);
		}
		d->d_node->flags |= S_DEAD;
		inode_unlock(d->d_node);
	}
	inode_lock(dir);
	if (!d_is_positive(d) || d_unhashed(d)) {
		inode_unlock(dir);
		return;
	}
	// Unlinked first, so that no new operation starts; then the running
	// ones of a used file are drained and the entry's pin dropped.
	debugfs_file_guard* g = d_is_reg(d) ? debugfs_guard_of(d) : nullptr;
	if (d_is_dir(d))
		(void)simple_rmdir(dir, d);
	else
		(void)simple_unlink(dir, d);
	d_delete(d);
	inode_unlock(dir);
	if (g)
		debugfs_drain_guard(d, g);
	simple_release_fs(&debugfs_pinned_mount, &debugfs_pin_count);
}

} // namespace

bool debugfs_initialized() { return debugfs_ready; }

dentry* debugfs_create_file(const char* name, umode_t mode, dentry* parent, void* data,
			    const file_operations* fops)
{
	return create_file_with(name, mode, parent, data, &debugfs_guarded_ops, fops);
}

dentry* debugfs_create_file_unsafe(const char* name, umode_t mode, dentry* parent, void* data,
				   const file_operations* fops)
{
	return create_file_with(name, mode, parent, data, &debugfs_open_guard_ops, fops);
}

dentry* debugfs_create_file_size(const char* name, umode_t mode, dentry* parent, void* data,
				 const file_operations* fops, s64 size)
{
	dentry* d = debugfs_create_file(name, mode, parent, data, fops);
	if (!IS_ERR(d))
		i_size_write(d->d_node, size);
	return d;
}

dentry* debugfs_create_dir(const char* name, dentry* parent)
{
	dentry* d = begin_create(name, parent);
	if (IS_ERR(d))
		return d;
	inode* i = new_entry_inode(d->d_super, S_IFDIR | 0755);
	if (!i) {
		pr_err("debugfs: out of free dentries, can not create directory '%s'\n", name);
		return abort_create(d);
	}
	i->ops = &simple_dir_inode_operations;
	i->fops = &simple_dir_operations;
	set_nlink(i, 2);
	d_instantiate(d, i);
	inc_nlink(d->d_parent_entry->d_node);
	return end_create(d);
}

dentry* debugfs_create_symlink(const char* name, dentry* parent, const char* target)
{
	char* body = kstrdup(target, GFP_KERNEL);
	if (!body)
		return static_cast<dentry*>(ERR_PTR(-ENOMEM));
	dentry* d = begin_create(name, parent);
	if (IS_ERR(d)) {
		kfree(body);
		return d;
	}
	inode* i = new_entry_inode(d->d_super, S_IFLNK | 0777);
	if (!i) {
		pr_err("debugfs: out of free dentries, can not create symlink '%s'\n", name);
		kfree(body);
		return abort_create(d);
	}
	i->ops = &simple_symlink_inode_operations;
	i->link = body;
	i_size_write(i, static_cast<s64>(strlen(body)));
	d_instantiate(d, i);
	return end_create(d);
}

dentry* debugfs_lookup(const char* name, dentry* parent)
{
	if (!debugfs_ready || !name || !*name || IS_ERR(parent))
		return nullptr;
	if (!parent) {
		if (!debugfs_pinned_mount)
			return nullptr;
		parent = pinned_root();
	}
	dentry* d = lookup_one_len_unlocked(name, parent, static_cast<int>(strlen(name)));
	if (IS_ERR(d))
		return nullptr;
	if (d_is_negative(d)) {
		dput(d);
		return nullptr;
	}
	return d;
}

void debugfs_remove(dentry* d)
{
	if (IS_ERR_OR_NULL(d))
		return;
	if (simple_pin_fs(&debugfs_fs_type, &debugfs_pinned_mount, &debugfs_pin_count))
		return;
	dentry* held = dentry_get(d);
	remove_tree(held);
	dput(held);
	simple_release_fs(&debugfs_pinned_mount, &debugfs_pin_count);
}

// ---- Renaming entries ----

dentry* debugfs_rename(dentry* old_dir, dentry* d, dentry* new_dir, const char* new_name)
{
	if (IS_ERR(old_dir))
		return old_dir;
	if (IS_ERR(new_dir))
		return new_dir;
	if (IS_ERR_OR_NULL(d))
		return d;
	if (!debugfs_pinned_mount)
		return static_cast<dentry*>(ERR_PTR(-ENOENT));
	old_dir = old_dir ? old_dir : pinned_root();
	new_dir = new_dir ? new_dir : pinned_root();
	dentry* trap = lock_rename(new_dir, old_dir);
	if (IS_ERR(trap))
		return trap;
	dentry* target = nullptr;
	dentry* result;
	if (d_is_negative(old_dir) || d_is_negative(new_dir) || d_is_negative(d) || d == trap || d_mountpoint(d)) {
		result = static_cast<dentry*>(ERR_PTR(-EINVAL));
	} else {
		target = lookup_one_len(new_name, new_dir, static_cast<int>(strlen(new_name)));
		if (IS_ERR(target)) {
			result = target;
			target = nullptr;
		} else if (target == trap || d_is_positive(target)) {
			result = static_cast<dentry*>(ERR_PTR(-EINVAL));
		} else {
			(void)simple_rename(&nop_mnt_idmap, old_dir->d_node, d, new_dir->d_node, target, 0);
			d_move(d, target);
			result = d;
		}
	}
	unlock_rename(new_dir, old_dir);
	if (target)
		dput(target);
	return result;
}

void debugfs_lookup_and_remove(const char* name, dentry* parent)
{
	dentry* d = debugfs_lookup(name, parent);
	debugfs_remove(d);
	if (d)
		dput(d);
}

int __init debugfs_start()
{
	if (!(debugfs_allow_bits & DEBUGFS_ALLOW_MOUNT))
		return -EPERM;
	int err = sysfs_create_mount_point(kernel_kobj, "debug");
	if (err)
		return err;
	err = register_filesystem(&debugfs_fs_type);
	if (err) {
		sysfs_remove_mount_point(kernel_kobj, "debug");
		return err;
	}
	debugfs_ready = true;
	return 0;
}
core_initcall(debugfs_start);

} // namespace tarvo
