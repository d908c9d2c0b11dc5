// The "proc" file-system type: mount options, one super block per mount,
// the root directory that joins registered entries with the process
// directories, the "self" and "thread-self" links, and start-up.
#include <tarvo/errno.h>
#include <tarvo/file.h>
#include <tarvo/sprintf.h>
#include <tarvo/fs/libfs.h>
#include <tarvo/namei.h>
#include <tarvo/pid.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/seq_file.h>
#include <tarvo/slab.h>
#include <tarvo/stat.h>
#include <tarvo/string.h>
#include <tarvo/sync.h>

#include "internal.h"
#include "proc_base.h"

namespace tarvo {

constexpr u64 PROC_SUPER_MAGIC = 0x9fa0;

static unsigned int self_inum, thread_self_inum;

// Options given with one mount request; `given` marks which were named.
struct proc_mount_request {
	pid_namespace* pid_ns;
	u32 given;
	int hidepid;
	u32 gid;
	int subset_mode;
};

constexpr u32 GIVEN_GID = 1u << 0;
constexpr u32 GIVEN_HIDEPID = 1u << 1;
constexpr u32 GIVEN_SUBSET = 1u << 2;

enum proc_param { Opt_gid, Opt_hidepid, Opt_subset };

static const fs_parameter_spec proc_fs_parameters[] = {
	fsparam_typed("gid", fs_param_is_u32, Opt_gid),
	fsparam_typed("hidepid", fs_param_is_string, Opt_hidepid),
	fsparam_typed("subset", fs_param_is_string, Opt_subset),
	fsparam_end(),
};

// ---- Options ----

static bool valid_hidepid(unsigned int v)
{
	return v == HIDEPID_OFF || v == HIDEPID_NO_ACCESS || v == HIDEPID_INVISIBLE || v == HIDEPID_NOT_PTRACEABLE;
}

static int parse_hidepid(fs_context* fc, fs_param_record* param, proc_mount_request* req)
{
	static const constant_table words[] = {
		{"off", HIDEPID_OFF},
		{"noaccess", HIDEPID_NO_ACCESS},
		{"invisible", HIDEPID_INVISIBLE},
		{"ptraceable", HIDEPID_NOT_PTRACEABLE},
		{nullptr, 0},
	};
	if (param->kind != fs_value_is_string)
		return invalfc(fc, "proc: unexpected type of hidepid value\n");
	const char* text = param->string;
	unsigned int n = proc_name_to_int(text, unsigned(strlen(text)));
	if (n != ~0u) {
		if (!valid_hidepid(n))
			return invalfc(fc, "proc: unknown value of hidepid - %s\n", text);
		req->hidepid = int(n);
		return 0;
	}
	int level = lookup_constant(words, text, -1);
	if (level < 0)
		return invalfc(fc, "proc: unknown value of hidepid - %s\n", text);
	req->hidepid = level;
	return 0;
}

static int parse_subset(fs_context* fc, char* value, proc_mount_request* req)
{
	for (char* item = value; item;) {
		char* comma = strchr(item, ',');
		if (comma)
			*comma = '\0';
		if (*item) {
			if (strcmp(item, "pid") != 0)
				return invalfc(fc, "proc: unsupported subset option - %s\n", item);
			req->subset_mode = PROC_SUBSET_PID;
		}
		item = comma ? comma + 1 : nullptr;
	}
	return 0;
}

static int proc_mount_option_parse(fs_context* fc, fs_param_record* param)
{
	auto* req = static_cast<proc_mount_request*>(fc->parse_private);
	fs_parse_result result;
	int opt = fs_parse(fc, proc_fs_parameters, param, &result);
	if (opt < 0)
		return opt;
	int err = 0;
	switch (opt) {
	case Opt_gid:
		req->gid = result.uint_32;
		break;
	case Opt_hidepid:
		err = parse_hidepid(fc, param, req);
		break;
	case Opt_subset:
		err = parse_subset(fc, param->string, req);
		break;
	default:
		return -EINVAL;
	}
	if (!err)
		req->given |= 1u << opt;
	return err;
}

static void proc_mount_options_apply(proc_mount_info* info, const proc_mount_request* req)
{
	if (req->given & GIVEN_GID)
		info->gid = req->gid;
	if (req->given & GIVEN_HIDEPID)
		info->hidepid = req->hidepid;
	if (req->given & GIVEN_SUBSET)
		info->subset_mode = req->subset_mode;
}

static int proc_mount_options_show(seq_file* m, dentry* root)
{
	const proc_mount_info* info = proc_sb_info(root->d_super);
	if (info->gid != 0)
		seq_printf(m, ",gid=%u", info->gid);
	switch (info->hidepid) {
	case HIDEPID_OFF:
		break;
	case HIDEPID_NO_ACCESS:
		seq_puts(m, ",hidepid=noaccess");
		break;
	case HIDEPID_INVISIBLE:
		seq_puts(m, ",hidepid=invisible");
		break;
	case HIDEPID_NOT_PTRACEABLE:
		seq_puts(m, ",hidepid=ptraceable");
		break;
	default:
		pr_warn_once("bad hide_pid value: %d\n", info->hidepid);
		seq_puts(m, ",hidepid=unknown");
		break;
	}
	if (info->subset_mode == PROC_SUBSET_PID)
		seq_puts(m, ",subset=pid");
	return 0;
}

// ---- "self" and "thread-self" ----

static void free_link_text(void* text) { kfree(text); }

// The caller's numbers in the mount's namespace. A lock-free walk may not
// sleep in the allocation; it asks for a retry instead.
static const char* link_text(inode* i, link_release* done, bool lockfree, bool thread)
{
	pid_namespace* ns = proc_sb_info(i->sb)->pid_ns;
	task_struct* me = get_current();
	int tgid = __task_pid_nr_ns(me, PIDTYPE_TGID, ns);
	int tid = __task_pid_nr_ns(me, PIDTYPE_PID, ns);
	if (!tgid || (thread && !tid))
		return static_cast<const char*>(ERR_PTR(-ENOENT));
	size_t size = thread ? 27 : 11;
	char* text = static_cast<char*>(kmalloc(size, lockfree ? GFP_ATOMIC : GFP_KERNEL));
	if (!text)
		return static_cast<const char*>(ERR_PTR(lockfree ? -ECHILD : -ENOMEM));
	if (thread)
		snprintf(text, size, "%u/task/%u", unsigned(tgid), unsigned(tid));
	else
		snprintf(text, size, "%u", unsigned(tgid));
	done->fn = free_link_text;
	done->arg = text;
	return text;
}

static const char* proc_self_get_link(dentry* d, inode* i, link_release* done)
{
	return link_text(i, done, !d, false);
}

static const char* proc_thread_self_get_link(dentry* d, inode* i, link_release* done)
{
	return link_text(i, done, !d, true);
}

static const inode_operations proc_self_iops = {
	.get_link = proc_self_get_link,
};

static const inode_operations proc_thread_self_iops = {
	.get_link = proc_thread_self_get_link,
};

static int proc_make_link(vfs_superblock* sb, const char* name, unsigned int inum, const inode_operations* ops,
			  dentry** out)
{
	inode* root_inode = d_inode(sb->root);
	inode_lock(root_inode);
	int err = -ENOMEM;
	dentry* d = d_alloc_name(sb->root, name);
	if (d) {
		inode* i = new_inode(sb);
		if (i) {
			i->ino = inum;
			proc_set_times(i);
			i->mode = S_IFLNK | 0777;
			i->uid = 0;
			i->gid = 0;
			i->ops = ops;
			d_add(d, i);
			*out = d;
			err = 0;
		} else {
			dput(d);
		}
	}
	inode_unlock(root_inode);
	if (err)
		pr_err("proc_fill_super: can't allocate /proc/%s\n", name);
	return err;
}

// ---- The root directory ----

static dentry* proc_rootdir_lookup(inode* dir, dentry* d, unsigned int flags)
{
	dentry* found = proc_process_lookup(d, flags);
	if (!IS_ERR(found) || PTR_ERR(found) != -ENOENT)
		return found;
	if (proc_sb_info(dir->sb)->subset_mode == PROC_SUBSET_PID)
		return static_cast<dentry*>(ERR_PTR(-ENOENT));
	return proc_entry_lookup(dir, d, &proc_root_entry);
}

static int proc_rootdir_readdir(file* f, dir_iter_ctx* ctx)
{
	if (ctx->pos < PROC_ROOT_PROCESS_FIRST) {
		int done;
		if (proc_sb_info(file_inode(f)->sb)->subset_mode == PROC_SUBSET_PID) {
			done = 1;
			if (ctx->pos == 0 && dir_emit(ctx, ".", 1, 1, DT_DIR))
				ctx->pos = 1;
			if (ctx->pos == 1 && dir_emit(ctx, "..", 2, 1, DT_DIR))
				ctx->pos = 2;
			if (ctx->pos < 2)
				return 0;
		} else {
			done = proc_entry_readdir(f, ctx, &proc_root_entry);
		}
		if (!done)
			return 0;
		ctx->pos = PROC_ROOT_PROCESS_FIRST;
	}
	return proc_process_readdir(f, ctx);
}

static int proc_rootdir_getattr(mount_idmap* idmap, const path* p, stat_record* sr, u32 request_mask, unsigned int)
{
	generic_fillattr(idmap, request_mask, d_inode(p->p_dentry), sr);
	sr->sr_nlink = proc_root_entry.link_count + proc_process_count();
	return 0;
}

static const inode_operations proc_root_inode_ops = {
	.lookup = proc_rootdir_lookup,
	.getattr = proc_rootdir_getattr,
};

static const file_operations proc_root_file_ops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_rootdir_readdir,
};

// ---- Super blocks ----

static const superblock_ops proc_sb_ops = {
	.alloc_inode = proc_inode_alloc,
	.free_inode = proc_inode_free,
	.drop_inode = generic_delete_inode,
	.evict_inode = proc_inode_evict,
	.show_options = proc_mount_options_show,
};

static int proc_fill_super(vfs_superblock* sb, fs_context* fc)
{
	auto* req = static_cast<proc_mount_request*>(fc->parse_private);
	auto* info = static_cast<proc_mount_info*>(kzalloc(sizeof(proc_mount_info), GFP_KERNEL));
	if (!info)
		return -ENOMEM;
	sb->fs_private = info;
	info->pid_ns = req->pid_ns;
	proc_mount_options_apply(info, req);

	sb->block_size = 1024;
	sb->block_shift = 10;
	sb->magic = PROC_SUPER_MAGIC;
	sb->time_gran = 1;
	sb->flags |= SB_NODIRATIME;
	sb->internal_flags |= SB_I_NOEXEC | SB_I_NODEV | SB_I_USERNS_VISIBLE;
	sb->stack_depth = 2; // nothing stacks on proc
	sb->ops = &proc_sb_ops;

	inode* root = proc_entry_get_inode(sb, proc_entry_get(&proc_root_entry));
	if (!root) {
		pr_err("proc_fill_super: get root inode failed\n");
		return -ENOMEM;
	}
	sb->root = d_make_root(root);
	if (!sb->root) {
		pr_err("proc_fill_super: allocate dentry failed\n");
		return -ENOMEM;
	}
	if (int err = proc_make_link(sb, "self", self_inum, &proc_self_iops, &info->self))
		return err;
	return proc_make_link(sb, "thread-self", thread_self_inum, &proc_thread_self_iops, &info->thread_self);
}

static int proc_get_tree(fs_context* fc) { return get_tree_nodev(fc, proc_fill_super); }

static int proc_mount_reconfigure(fs_context* fc)
{
	vfs_superblock* sb = fc->root->d_super;
	(void)sync_filesystem(sb);
	proc_mount_options_apply(proc_sb_info(sb), static_cast<proc_mount_request*>(fc->parse_private));
	return 0;
}

static void proc_free_context(fs_context* fc) { kfree(fc->parse_private); }

static const fs_context_operations proc_context_ops = {
	.free = proc_free_context,
	.parse_param = proc_mount_option_parse,
	.get_tree = proc_get_tree,
	.reconfigure = proc_mount_reconfigure,
};

static int proc_init_context(fs_context* fc)
{
	auto* req = static_cast<proc_mount_request*>(kzalloc(sizeof(proc_mount_request), GFP_KERNEL));
	if (!req)
		return -ENOMEM;
	req->pid_ns = task_active_pid_ns(get_current());
	fc->parse_private = req;
	fc->ops = &proc_context_ops;
	return 0;
}

static void proc_kill_sb(vfs_superblock* sb)
{
	proc_mount_info* info = proc_sb_info(sb);
	if (!info) {
		kill_anon_super(sb);
		return;
	}
	if (info->self)
		dput(info->self);
	if (info->thread_self)
		dput(info->thread_self);
	kill_anon_super(sb);
	call_rcu(&info->free_rcu, [](rcu_head* head) { kfree(entry_of(head, proc_mount_info, free_rcu)); });
}

static file_system_type proc_fs_type = {
	.name = "proc",
	.type_flags = FS_USERNS_MOUNT,
	.init_context = proc_init_context,
	.parameters = proc_fs_parameters,
	.kill_instance = proc_kill_sb,
};

unsigned int proc_self_inum() { return self_inum; }
unsigned int proc_thread_self_inum() { return thread_self_inum; }

void proc_start()
{
	proc_inode_cache_start();
	proc_entry_tree_start();
	proc_root_entry.inode_ops = &proc_root_inode_ops;
	proc_root_entry.dir_ops = &proc_root_file_ops;
	proc_base_start();
	if (proc_inum_alloc(&self_inum) || proc_inum_alloc(&thread_self_inum))
		panic("proc: no inode numbers for self");
	proc_symlink("mounts", nullptr, "self/mounts");
	proc_mkdir("fs", nullptr);
	proc_mkdir("driver", nullptr);
	proc_create_mount_point("fs/nfsd");
	proc_tty_start();
	proc_mkdir("bus", nullptr);
	proc_reports_start();
	if (register_filesystem(&proc_fs_type))
		panic("proc: cannot register the file-system type");
}

} // namespace tarvo
