// devpts: the nodes of pseudo-terminal slaves. Every mount is its own
// instance with its own index space; a global limit with a reserve keeps
// unbounded pty allocation in check. The dentry cache is the directory:
// "ptmx" and each slave stay pinned until removed.
#include <tarvo/devpts_fs.h>

#include <tarvo/cred.h>
#include <tarvo/err.h>
#include <tarvo/fs/libfs.h>
#include <tarvo/idr.h>
#include <tarvo/init.h>
#include <tarvo/kstrtox.h>
#include <tarvo/namei.h>
#include <tarvo/printk.h>
#include <tarvo/seq_file.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>

namespace tarvo {

int pty_max_total = 4096;
int pty_reserved = 1024;
atomic_t pty_in_use;

struct devpts_options {
	bool setuid, setgid;
	u32 uid, gid;
	umode_t mode, ptmxmode;
	bool reserve;
	int max;
};

struct devpts_instance {
	ida allocator;
	devpts_options options;
	vfs_superblock* sb;
	dentry* ptmx_dentry;
};

namespace {

constexpr umode_t DEVPTS_DEFAULT_MODE = 0600;
constexpr umode_t DEVPTS_DEFAULT_PTMX_MODE = 0;
constexpr u32 PTMX_MINOR = 2;
constexpr u32 UNIX98_PTY_SLAVE_MAJOR = 136;

// What a mount or remount asks for; applied only when every item parsed.
struct devpts_fs_ctx {
	devpts_options options;
};

devpts_options default_options(bool reserve)
{
	return { .setuid = false, .setgid = false, .uid = 0, .gid = 0, .mode = DEVPTS_DEFAULT_MODE,
		 .ptmxmode = DEVPTS_DEFAULT_PTMX_MODE, .reserve = reserve, .max = DEVPTS_MAX_PTYS };
}

devpts_instance* instance_of(vfs_superblock* sb) { return static_cast<devpts_instance*>(sb->fs_private); }

int bogus_options()
{
	pr_err("devpts: called with bogus options\n");
	return -EINVAL;
}

// One "key[=value]" item; 0 or -EINVAL.
int parse_item(devpts_options* o, const char* key, const char* value)
{
	unsigned int u;
	int n;
	if (!strcmp(key, "newinstance"))
		return value ? bogus_options() : 0;
	if (!value)
		return bogus_options();
	if (!strcmp(key, "uid") || !strcmp(key, "gid")) {
		// An id of all ones stands for "no id" and cannot be given.
		if (kstrtouint(value, 10, &u) || u == 0xffffffffu)
			return -EINVAL;
		if (key[0] == 'u') {
			o->uid = u;
			o->setuid = true;
		} else {
			o->gid = u;
			o->setgid = true;
		}
		return 0;
	}
	if (!strcmp(key, "mode") || !strcmp(key, "ptmxmode")) {
		if (kstrtouint(value, 8, &u))
			return bogus_options();
		(key[0] == 'm' ? o->mode : o->ptmxmode) = umode_t(u & 07777);
		return 0;
	}
	if (!strcmp(key, "max")) {
		if (kstrtoint(value, 10, &n) || n < 0 || n > DEVPTS_MAX_PTYS)
			return -EINVAL;
		o->max = n;
		return 0;
	}
	return bogus_options();
}

int devpts_parse_param(fs_context* fc, fs_param_record* param)
{
	auto* ctx = static_cast<devpts_fs_ctx*>(fc->sb_private);
	if (!strcmp(param->key, "source"))
		return vfs_parse_fs_param_source(fc, param);
	const char* value = param->kind == fs_value_is_string ? param->string : nullptr;
	if (value && !*value && param->size == 0)
		value = nullptr;
	return parse_item(&ctx->options, param->key, value);
}

int devpts_options_text(seq_file* m, dentry* root)
{
	const devpts_options& o = instance_of(root->d_super)->options;
	if (o.setuid)
		seq_printf(m, ",uid=%u", o.uid);
	if (o.setgid)
		seq_printf(m, ",gid=%u", o.gid);
	seq_printf(m, ",mode=%03o", o.mode);
	seq_printf(m, ",ptmxmode=%03o", o.ptmxmode);
	if (o.max < DEVPTS_MAX_PTYS)
		seq_printf(m, ",max=%d", o.max);
	return 0;
}

const superblock_ops devpts_sops = {
	.drop_inode = generic_delete_inode,
	.show_options = devpts_options_text,
};

void set_owner_ids(inode* i, const devpts_options* o)
{
	const cred* c = current_cred();
	i->uid = o && o->setuid ? o->uid : c->fsuid;
	i->gid = o && o->setgid ? o->gid : c->fsgid;
}

// "ptmx" under the root, once: character device 5:2 with ptmxmode.
int devpts_make_ptmx(devpts_instance* inst)
{
	dentry* root = inst->sb->root;
	inode_lock(root->d_node);
	int err = 0;
	if (!inst->ptmx_dentry) {
		dentry* d = d_alloc_name(root, "ptmx");
		inode* i = d ? new_inode(inst->sb) : nullptr;
		if (!d) {
			pr_notice("devpts: Unable to alloc dentry for ptmx node\n");
			err = -ENOMEM;
		} else if (!i) {
			pr_err("devpts: Unable to alloc inode for ptmx node\n");
			dput(d);
			err = -ENOMEM;
		} else {
			i->ino = 2;
			set_owner_ids(i, nullptr);
			simple_inode_init_ts(i);
			init_special_inode(i, S_IFCHR | inst->options.ptmxmode, MKDEV(5, PTMX_MINOR));
			d_add(d, i);
			inst->ptmx_dentry = d; // the reference of d_alloc_name pins it
		}
	}
	inode_unlock(root->d_node);
	return err;
}

// The new super block carries the mount's context as its private data
// until the instance replaces it.
int devpts_fill(vfs_superblock* sb, fs_context*)
{
	auto* ctx = static_cast<devpts_fs_ctx*>(sb->fs_private);
	sb->fs_private = nullptr;
	sb->internal_flags &= ~SB_I_NODEV;
	sb->block_size = 1024;
	sb->block_shift = 10;
	sb->magic = DEVPTS_SUPER_MAGIC;
	sb->ops = &devpts_sops;
	sb->dentry_ops = &simple_dentry_operations;
	sb->time_gran = 1;

	auto* inst = static_cast<devpts_instance*>(kzalloc(sizeof(devpts_instance), GFP_KERNEL));
	if (inst)
		inst->options = ctx->options;
	kfree(ctx);
	if (!inst)
		return -ENOMEM;
	ida_init(&inst->allocator);
	inst->sb = sb;
	sb->fs_private = inst;

	inode* i = new_inode(sb);
	if (!i)
		return -ENOMEM;
	i->ino = 1;
	simple_inode_init_ts(i);
	i->mode = S_IFDIR | 0755;
	i->ops = &simple_dir_inode_operations;
	i->fops = &simple_dir_operations;
	set_nlink(i, 2);
	sb->root = d_make_root(i);
	if (!sb->root) {
		pr_err("devpts: get root dentry failed\n");
		return -ENOMEM;
	}
	return devpts_make_ptmx(inst);
}

int devpts_get_tree(fs_context* fc) { return get_tree_nodev(fc, devpts_fill); }

// A remount: every option not given returns to its default; the reserve
// flag stays. Nothing changes when an item was bad (the parse failed
// before this runs).
int devpts_remount_sb(fs_context* fc)
{
	auto* ctx = static_cast<devpts_fs_ctx*>(fc->sb_private);
	devpts_instance* inst = instance_of(fc->root->d_super);
	ctx->options.reserve = inst->options.reserve;
	inst->options = ctx->options;
	if (inst->ptmx_dentry) {
		inode* i = inst->ptmx_dentry->d_node;
		inode_lock(i);
		i->mode = S_IFCHR | inst->options.ptmxmode;
		inode_unlock(i);
	}
	return 0;
}

void devpts_free_fc(fs_context* fc) { kfree(fc->sb_private); }

const fs_context_operations devpts_context_ops = {
	.free = devpts_free_fc,
	.parse_param = devpts_parse_param,
	.get_tree = devpts_get_tree,
	.reconfigure = devpts_remount_sb,
};

// Every mount of this system is in the initial mount namespace, so every
// instance may use the reserved ptys.
int devpts_init_fs_context(fs_context* fc)
{
	auto* ctx = static_cast<devpts_fs_ctx*>(kzalloc(sizeof(devpts_fs_ctx), GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;
	ctx->options = default_options(true);
	fc->sb_private = ctx;
	fc->ops = &devpts_context_ops;
	return 0;
}

void devpts_kill(vfs_superblock* sb)
{
	devpts_instance* inst = instance_of(sb);
	if (inst) {
		ida_destroy(&inst->allocator);
		kfree(inst);
		sb->fs_private = nullptr;
	}
	kill_litter_super(sb);
}

file_system_type devpts_fs_type = {
	.name = "devpts",
	.type_flags = FS_USERNS_MOUNT,
	.init_context = devpts_init_fs_context,
	.kill_instance = devpts_kill,
};

bool is_devpts_root(const path* p)
{
	return p->p_dentry->d_super->magic == DEVPTS_SUPER_MAGIC && p->p_dentry == p->p_mount->mv_root;
}

// A ptmx node outside devpts belongs to the instance mounted on the "pts"
// entry beside it. On success *p is that mount's root; either way it stays
// counted for the caller to put.
int devpts_ptmx_dir_check(path* p)
{
	if (path_pts_sibling(p) || !is_devpts_root(p))
		return -ENODEV;
	return 0;
}

} // namespace

mount_view* devpts_find_mount(file* ptmx, devpts_instance* inst)
{
	path p = ptmx->f_location;
	path_get(&p);
	// A bind mount of the single file: step up to where it is mounted.
	while (p.p_dentry == p.p_mount->mv_root)
		if (follow_up(&p) == 0)
			break;
	int err = 0;
	if (p.p_dentry->d_super->magic != DEVPTS_SUPER_MAGIC || instance_of(p.p_dentry->d_super) != inst)
		err = devpts_ptmx_dir_check(&p);
	if (!err && instance_of(p.p_dentry->d_super) != inst)
		err = -ENODEV;
	dput(p.p_dentry);
	if (err) {
		mntput(p.p_mount);
		return static_cast<mount_view*>(ERR_PTR(err));
	}
	return p.p_mount;
}

devpts_instance* devpts_get_instance(file* ptmx)
{
	path p = ptmx->f_location;
	path_get(&p);
	if (p.p_dentry->d_super->magic != DEVPTS_SUPER_MAGIC) {
		int err = devpts_ptmx_dir_check(&p);
		if (err) {
			path_put(&p);
			return static_cast<devpts_instance*>(ERR_PTR(err));
		}
	}
	vfs_superblock* sb = p.p_dentry->d_super;
	atomic_inc(&sb->active_count);
	path_put(&p);
	return instance_of(sb);
}

void devpts_put_instance(devpts_instance* inst) { deactivate_super(inst->sb); }

// The global check counts the new pair: the last slot below the limit is
// never handed out.
int devpts_alloc_index(devpts_instance* inst)
{
	int limit = pty_max_total - (inst->options.reserve ? 0 : pty_reserved);
	int err = -ENOSPC;
	if (atomic_inc_return(&pty_in_use) < limit && inst->options.max > 0)
		err = ida_alloc_range(&inst->allocator, 0, unsigned(inst->options.max - 1), GFP_KERNEL);
	if (err < 0)
		atomic_dec(&pty_in_use);
	return err;
}

void devpts_free_index(devpts_instance* inst, int idx)
{
	ida_free(&inst->allocator, unsigned(idx));
	atomic_dec(&pty_in_use);
}

dentry* devpts_add_slave(devpts_instance* inst, int index, void* data)
{
	vfs_superblock* sb = inst->sb;
	inode* i = new_inode(sb);
	if (!i)
		return static_cast<dentry*>(ERR_PTR(-ENOMEM));
	i->ino = u64(index) + 3;
	set_owner_ids(i, &inst->options);
	simple_inode_init_ts(i);
	init_special_inode(i, S_IFCHR | inst->options.mode, MKDEV(UNIX98_PTY_SLAVE_MAJOR, u32(index)));

	char name[12];
	snprintf(name, sizeof(name), "%d", index);
	dentry* root = sb->root;
	inode_lock(root->d_node);
	dentry* d = d_alloc_name(root, name);
	if (d) {
		d->d_fs_private = data;
		d_add(d, i);
	}
	inode_unlock(root->d_node);
	if (!d) {
		iput(i);
		return static_cast<dentry*>(ERR_PTR(-ENOMEM));
	}
	return d;
}

void* devpts_slave_data(dentry* d)
{
	if (d->d_super->magic != DEVPTS_SUPER_MAGIC)
		return nullptr;
	return d->d_fs_private;
}

void devpts_remove_slave(dentry* d)
{
	WARN_ON_ONCE(d->d_super->magic != DEVPTS_SUPER_MAGIC);
	inode* dir = d->d_super->root->d_node;
	inode_lock(dir);
	d->d_fs_private = nullptr;
	drop_nlink(d->d_node);
	d_drop(d);
	inode_unlock(dir);
	dput(d);
}

int devpts_start() { return register_filesystem(&devpts_fs_type); }
fs_initcall(devpts_start);


} // namespace tarvo
