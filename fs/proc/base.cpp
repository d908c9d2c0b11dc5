// Per-process directories: /proc/<tgid> and /proc/<tgid>/task/<tid>, made
// on lookup from fixed tables of entries rather than registered. Their
// inodes hold a reference to the task's pid and sit on the pid's inode
// list so that all of them can be invalidated when the task goes.
#include <tarvo/attr.h>
#include <tarvo/capability.h>
#include <tarvo/cred.h>
#include <tarvo/errno.h>
#include <tarvo/fdtable.h>
#include <tarvo/file.h>
#include <tarvo/fs/libfs.h>
#include <tarvo/namei.h>
#include <tarvo/pid.h>
#include <tarvo/printk.h>
#include <tarvo/ptrace.h>
#include <tarvo/rcupdate.h>
#include <tarvo/sched.h>
#include <tarvo/sched_fork.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/seq_file.h>
#include <tarvo/signal_types.h>
#include <tarvo/sprintf.h>
#include <tarvo/stat.h>
#include <tarvo/string.h>
#include <tarvo/vm_area.h>
#include <tarvo/fs_struct.h>
#include <tarvo/mm_lifecycle.h>

#include "proc_base.h"
#include "proc_pid.h"

namespace tarvo {

extern int thread_count;

// ---- Tasks of inodes ----

task_struct* proc_task_of(const inode* i)
{
	pid* p = PROC_I(i)->task_pid;
	return p ? get_pid_task(p, PIDTYPE_PID) : nullptr;
}

pid_namespace* proc_pid_ns_of(const inode* i) { return proc_sb_info(i->sb)->pid_ns; }

bool proc_same_group(task_struct* a, task_struct* b) { return a->sig.leader == b->sig.leader; }

// Whether the caller may inspect the task (read) or change it (attach): the
// trace access check (own thread group, or matching credentials on a
// dumpable space with no more capabilities than the caller's, or the
// tracing capability), under the task lock that keeps its space in place.
bool proc_may_access(task_struct* task, unsigned int mode)
{
	unsigned int trace_mode = ((mode & PROC_ACCESS_ATTACH) ? PT_MODE_ATTACH : PT_MODE_READ) |
				  ((mode & PROC_ACCESS_FSCREDS) ? PT_MODE_FSCREDS : PT_MODE_REALCREDS);
	task_lock(task);
	int err = ptrace_check_access(task, trace_mode);
	task_unlock(task);
	return err == 0;
}

// The task's address space and descriptor table are taken under its task
// lock, under which exit and exec replace them, so readers on any CPU
// hold them safely.
mm_struct* proc_task_mm(task_struct* task) { return get_task_mm(task); }

int proc_exec_update_lock(task_struct* task) { return down_read_killable(&task->sig.signal->exec_update_lock); }

void proc_exec_update_unlock(task_struct* task) { up_read(&task->sig.signal->exec_update_lock); }

int proc_task_mm_checked(task_struct* task, unsigned int mode, mm_struct** out)
{
	*out = nullptr;
	if (int err = proc_exec_update_lock(task))
		return err;
	int err = proc_may_access(task, mode) ? 0 : -EACCES;
	if (!err && !(*out = proc_task_mm(task)))
		err = -ESRCH;
	proc_exec_update_unlock(task);
	return err;
}

task_files* proc_task_files(task_struct* task) { return task_files_get(task); }

bool proc_task_fs_read(task_struct* task, path* root, path* pwd, int* umask)
{
	task_lock(task);
	fs_struct* fs = task->fs;
	if (fs) {
		spin_lock(&fs->fs_lock);
		if (root) {
			*root = fs->fs_root;
			path_get(root);
		}
		if (pwd) {
			*pwd = fs->fs_pwd;
			path_get(pwd);
		}
		if (umask)
			*umask = fs->fs_umask;
		spin_unlock(&fs->fs_lock);
	}
	task_unlock(task);
	return fs != nullptr;
}

// ---- Owners, inodes and dentries ----

void proc_task_owner(task_struct* task, umode_t mode, u32* uid, u32* gid)
{
	*uid = 0;
	*gid = 0;
	if (task->flags & TF_KTHREAD)
		return;
	rcu_read_lock();
	const cred* c = rcu_dereference(task->real_cred);
	*uid = c->euid;
	*gid = c->egid;
	rcu_read_unlock();
	if (mode == (S_IFDIR | 0555))
		return;
	// A space its owner may not dump keeps its files from its owner too.
	task_lock(task);
	bool dumpable = task->mm && mm_dumpable(task->mm);
	task_unlock(task);
	if (!dumpable) {
		*uid = 0;
		*gid = 0;
	}
}

void proc_task_update_inode(task_struct* task, inode* i)
{
	proc_task_owner(task, i->mode, &i->uid, &i->gid);
	i->mode &= ~(S_ISUID | S_ISGID);
}

const inode_operations proc_pid_default_iops = {
	.setattr = proc_pid_setattr,
};

inode* proc_task_make_inode(vfs_superblock* sb, task_struct* task, umode_t mode)
{
	inode* i = new_inode(sb);
	if (!i)
		return nullptr;
	i->ino = get_next_ino();
	i->mode = mode;
	proc_set_times(i);
	i->ops = &proc_pid_default_iops;
	PROC_I(i)->task_pid = get_task_pid(task, PIDTYPE_PID);
	if (!PROC_I(i)->task_pid) {
		iput(i);
		return nullptr;
	}
	proc_task_update_inode(task, i);
	return i;
}

// Always under the pid's lock, even when the inode looks unlisted: the
// flush may have just taken it off and be grabbing it under that lock, and
// the inode must not be freed until it is done.
void proc_pid_forget_inode(proc_inode* pi)
{
	pid* p = pi->task_pid;
	spin_lock(&p->lock);
	if (!hlist_unhashed(&pi->sibling)) {
		__hlist_del(&pi->sibling);
		INIT_HLIST_NODE(&pi->sibling);
	}
	spin_unlock(&p->lock);
}

static void proc_pid_remember_inode(inode* i)
{
	pid* p = PROC_I(i)->task_pid;
	spin_lock(&p->lock);
	hlist_add_head(&PROC_I(i)->sibling, &p->inode_list);
	spin_unlock(&p->lock);
}

// Unhashes a gone task's directory and frees what is cached below it:
// an unused file dentry there holds the directory, whose inode holds the
// pid, so pruning only unused aliases of the directory would leave all of
// them behind for good. A directory has a single alias.
static void proc_pid_drop_directory(inode* i)
{
	dentry* d = d_find_any_alias(i);
	if (!d)
		return;
	d_invalidate(d);
	dput(d);
}

void proc_pid_flush_inodes(pid* p)
{
	for (;;) {
		spin_lock(&p->lock);
		hlist_node* n = p->inode_list.first;
		if (!n) {
			spin_unlock(&p->lock);
			return;
		}
		proc_inode* pi = entry_of(n, proc_inode, sibling);
		__hlist_del(n);
		INIT_HLIST_NODE(n);
		inode* i = igrab(&pi->vfs_inode);
		spin_unlock(&p->lock);
		if (i) {
			proc_pid_drop_directory(i);
			iput(i);
		}
	}
}

int proc_task_revalidate(dentry* d, unsigned int flags, bool (*refresh)(dentry* d, inode* i, task_struct* task))
{
	if (flags & LK_LOCKFREE)
		return -ECHILD;
	inode* i = d_inode(d);
	task_struct* task = i ? proc_task_of(i) : nullptr;
	if (!task)
		return 0;
	bool valid = refresh(d, i, task);
	put_task_struct(task);
	return valid;
}

static bool proc_pid_refresh(dentry*, inode* i, task_struct* task)
{
	proc_task_update_inode(task, i);
	return true;
}

static int proc_pid_revalidate(dentry* d, unsigned int flags) { return proc_task_revalidate(d, flags, proc_pid_refresh); }

static int proc_pid_delete(const dentry* d)
{
	inode* i = d_inode(d);
	if (!i)
		return 0;
	pid* p = PROC_I(i)->task_pid;
	return p && !pid_task(p, PIDTYPE_PID);
}

const dentry_operations proc_pid_dentry_ops = {
	.revalidate = proc_pid_revalidate,
	.d_delete = proc_pid_delete,
};

int proc_pid_setattr(mount_idmap* idmap, dentry* d, attr_change* attr)
{
	if (attr->valid & ATTR_MODE)
		return -EPERM;
	int err = setattr_prepare(idmap, d, attr);
	if (err)
		return err;
	setattr_copy(idmap, d_inode(d), attr);
	return 0;
}

// ---- Visibility (the mount's "hidepid" policy) ----

bool proc_pid_visible(const proc_mount_info* info, task_struct* task, int min_level)
{
	if (info->hidepid == HIDEPID_NOT_PTRACEABLE)
		return proc_may_access(task, PROC_ACCESS_READ | PROC_ACCESS_FSCREDS);
	if (info->hidepid < min_level)
		return true;
	if (info->gid && get_current()->cred->fsgid == info->gid)
		return true;
	return proc_may_access(task, PROC_ACCESS_READ | PROC_ACCESS_FSCREDS);
}

// ---- Tables of entries ----

void proc_emit_dots(file* f, dir_iter_ctx* ctx)
{
	if (ctx->pos == 0 && dir_emit(ctx, ".", 1, file_inode(f)->ino, DT_DIR))
		ctx->pos = 1;
	if (ctx->pos == 1 && dir_emit(ctx, "..", 2, d_parent_ino(file_dentry_of(f)), DT_DIR))
		ctx->pos = 2;
}

static dentry* proc_entry_table_instantiate(dentry* d, task_struct* task, const proc_pid_entry* pe)
{
	inode* i = proc_task_make_inode(d->d_super, task, pe->mode);
	if (!i)
		return static_cast<dentry*>(ERR_PTR(-ENOENT));
	if (S_ISDIR(i->mode))
		set_nlink(i, 2);
	if (pe->iops)
		i->ops = pe->iops;
	if (pe->fops)
		i->fops = pe->fops;
	PROC_I(i)->op.task_show = pe->show;
	if (pe->link)
		PROC_I(i)->op.link_target = pe->link;
	d_set_d_op(d, &proc_pid_dentry_ops);
	return d_splice_alias(i, d);
}

dentry* proc_entry_table_lookup(inode* dir, dentry* d, const proc_pid_entry* table, unsigned int count)
{
	task_struct* task = proc_task_of(dir);
	if (!task)
		return static_cast<dentry*>(ERR_PTR(-ENOENT));
	dentry* result = static_cast<dentry*>(ERR_PTR(-ENOENT));
	for (unsigned int n = 0; n < count; n++) {
		const proc_pid_entry* pe = &table[n];
		if (pe->len == d->d_qname.length && memcmp(pe->name, d->d_qname.chars, pe->len) == 0) {
			result = proc_entry_table_instantiate(d, task, pe);
			break;
		}
	}
	put_task_struct(task);
	return result;
}

bool proc_fill_dir_cache(file* f, dir_iter_ctx* ctx, const char* name, unsigned int len,
			 dentry* (*instantiate)(dentry* d, task_struct* task, const void* arg), task_struct* task,
			 const void* arg)
{
	dentry* dir = file_dentry_of(f);
	hashed_name qname = {};
	qname.chars = name;
	qname.length = len;
	qname.hash = full_name_hash(dir, name, len);
	u64 ino = 1;
	unsigned int type = DT_UNKNOWN;
	dentry* child = d_lookup(dir, &qname);
	if (!child) {
		waitqueue_head wq;
		init_waitqueue_head(&wq);
		child = d_alloc_parallel(dir, &qname, &wq);
		if (IS_ERR(child)) {
			child = nullptr;
		} else if (d_in_lookup(child)) {
			dentry* res = instantiate(child, task, arg);
			dentry_lookup_done(child);
			if (IS_ERR(res) || res) {
				dput(child);
				child = IS_ERR(res) ? nullptr : res;
			}
		}
	}
	if (child) {
		if (inode* i = d_inode(child)) {
			ino = i->ino;
			type = fs_umode_to_dtype(i->mode);
		}
		dput(child);
	}
	return dir_emit(ctx, name, int(len), ino, type);
}

static dentry* table_instantiate(dentry* d, task_struct* task, const void* arg)
{
	return proc_entry_table_instantiate(d, task, static_cast<const proc_pid_entry*>(arg));
}

int proc_entry_table_readdir(file* f, dir_iter_ctx* ctx, const proc_pid_entry* table, unsigned int count)
{
	task_struct* task = proc_task_of(file_inode(f));
	if (!task)
		return -ENOENT;
	proc_emit_dots(f, ctx);
	for (s64 n = ctx->pos - 2; ctx->pos >= 2 && n < s64(count); n++) {
		const proc_pid_entry* pe = &table[n];
		if (!proc_fill_dir_cache(f, ctx, pe->name, pe->len, table_instantiate, task, pe))
			break;
		ctx->pos++;
	}
	put_task_struct(task);
	return 0;
}

// ---- Process and thread directories ----

unsigned int proc_tgid_link_count, proc_tid_link_count;

static dentry* proc_task_dir_instantiate(dentry* d, task_struct* task, bool thread)
{
	inode* i = proc_task_make_inode(d->d_super, task, S_IFDIR | 0555);
	if (!i)
		return static_cast<dentry*>(ERR_PTR(-ENOENT));
	i->flags |= S_IMMUTABLE;
	i->ops = thread ? &proc_tid_base_iops : &proc_tgid_base_iops;
	i->fops = thread ? &proc_tid_base_fops : &proc_tgid_base_fops;
	set_nlink(i, thread ? proc_tid_link_count : proc_tgid_link_count);
	proc_pid_remember_inode(i);
	d_set_d_op(d, &proc_pid_dentry_ops);
	return d_splice_alias(i, d);
}

static dentry* tgid_instantiate(dentry* d, task_struct* task, const void*)
{
	return proc_task_dir_instantiate(d, task, false);
}

static dentry* tid_instantiate(dentry* d, task_struct* task, const void*)
{
	return proc_task_dir_instantiate(d, task, true);
}

dentry* proc_process_lookup(dentry* d, unsigned int)
{
	unsigned int nr = proc_name_to_int(reinterpret_cast<const char*>(d->d_qname.chars), d->d_qname.length);
	if (nr == ~0u)
		return static_cast<dentry*>(ERR_PTR(-ENOENT));
	proc_mount_info* info = proc_sb_info(d->d_super);
	rcu_read_lock();
	task_struct* task = find_task_by_pid_in_ns(int(nr), info->pid_ns);
	if (task)
		get_task_struct(task);
	rcu_read_unlock();
	if (!task)
		return static_cast<dentry*>(ERR_PTR(-ENOENT));
	dentry* result;
	if (info->hidepid == HIDEPID_NOT_PTRACEABLE && !proc_pid_visible(info, task, HIDEPID_NO_ACCESS))
		result = static_cast<dentry*>(ERR_PTR(-ENOENT));
	else
		result = proc_task_dir_instantiate(d, task, false);
	put_task_struct(task);
	return result;
}

constexpr s64 PROC_ROOT_END = 0x400102;

int proc_process_readdir(file* f, dir_iter_ctx* ctx)
{
	proc_mount_info* info = proc_sb_info(file_inode(f)->sb);
	if (ctx->pos >= PROC_ROOT_END)
		return 0;
	if (ctx->pos == PROC_ROOT_PROCESS_FIRST) {
		if (!dir_emit(ctx, "self", 4, d_inode(info->self)->ino, DT_LNK))
			return 0;
		ctx->pos++;
	}
	if (ctx->pos == PROC_ROOT_PROCESS_FIRST + 1) {
		if (!dir_emit(ctx, "thread-self", 11, d_inode(info->thread_self)->ino, DT_LNK))
			return 0;
		ctx->pos++;
	}
	int next = int(ctx->pos - (PROC_ROOT_PROCESS_FIRST + 2));
	for (;;) {
		rcu_read_lock();
		pid* p = find_ge_pid(next, info->pid_ns);
		task_struct* task = nullptr;
		int nr = 0;
		while (p) {
			nr = pid_nr_ns(p, info->pid_ns);
			task = pid_task(p, PIDTYPE_TGID);
			if (task && task->sig.leader == task)
				break;
			task = nullptr;
			p = find_ge_pid(nr + 1, info->pid_ns);
		}
		if (task)
			get_task_struct(task);
		rcu_read_unlock();
		if (!task)
			break;
		bool keep_going = true;
		if (proc_pid_visible(info, task, HIDEPID_INVISIBLE)) {
			char name[12];
			int len = snprintf(name, sizeof(name), "%u", unsigned(nr));
			ctx->pos = nr + PROC_ROOT_PROCESS_FIRST + 2;
			keep_going = proc_fill_dir_cache(f, ctx, name, unsigned(len), tgid_instantiate, task, nullptr);
		}
		put_task_struct(task);
		if (!keep_going)
			return 0;
		next = nr + 1;
		cond_resched();
	}
	ctx->pos = PROC_ROOT_END;
	return 0;
}

unsigned int proc_process_count() { return unsigned(READ_ONCE(thread_count)); }

// Permission of process directories: hidden pids answer as the mount's
// policy says, visible ones go through the mode bits.
static int proc_pid_dir_permission(mount_idmap* idmap, inode* i, int mask)
{
	if (mask & MAY_NOT_BLOCK)
		return -ECHILD;
	task_struct* task = proc_task_of(i);
	if (!task)
		return -ESRCH;
	proc_mount_info* info = proc_sb_info(i->sb);
	bool visible = proc_pid_visible(info, task, HIDEPID_NO_ACCESS);
	put_task_struct(task);
	if (!visible)
		return info->hidepid == HIDEPID_INVISIBLE ? -ENOENT : -EPERM;
	return generic_permission(idmap, i, mask);
}

static int proc_pid_dir_getattr(mount_idmap* idmap, const path* p, stat_record* sr, u32 request_mask, unsigned int)
{
	inode* i = d_inode(p->p_dentry);
	generic_fillattr(idmap, request_mask, i, sr);
	sr->sr_uid = 0;
	sr->sr_gid = 0;
	task_struct* task = proc_task_of(i);
	if (!task)
		return 0;
	int err = 0;
	if (!proc_pid_visible(proc_sb_info(i->sb), task, HIDEPID_INVISIBLE))
		err = -ENOENT;
	else
		proc_task_owner(task, i->mode, &sr->sr_uid, &sr->sr_gid);
	put_task_struct(task);
	return err;
}

static dentry* proc_tgid_base_lookup(inode* dir, dentry* d, unsigned int)
{
	return proc_entry_table_lookup(dir, d, proc_tgid_table, proc_tgid_table_size);
}

static int proc_tgid_base_readdir(file* f, dir_iter_ctx* ctx)
{
	return proc_entry_table_readdir(f, ctx, proc_tgid_table, proc_tgid_table_size);
}

static dentry* proc_tid_base_lookup(inode* dir, dentry* d, unsigned int)
{
	return proc_entry_table_lookup(dir, d, proc_tid_table, proc_tid_table_size);
}

static int proc_tid_base_readdir(file* f, dir_iter_ctx* ctx)
{
	return proc_entry_table_readdir(f, ctx, proc_tid_table, proc_tid_table_size);
}

const inode_operations proc_tgid_base_iops = {
	.lookup = proc_tgid_base_lookup,
	.permission = proc_pid_dir_permission,
	.setattr = proc_pid_setattr,
	.getattr = proc_pid_dir_getattr,
};

const file_operations proc_tgid_base_fops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_tgid_base_readdir,
};

const inode_operations proc_tid_base_iops = {
	.lookup = proc_tid_base_lookup,
	.setattr = proc_pid_setattr,
	.getattr = proc_pid_dir_getattr,
};

const file_operations proc_tid_base_fops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_tid_base_readdir,
};

// ---- The "task" directory ----

static dentry* proc_task_lookup(inode* dir, dentry* d, unsigned int)
{
	task_struct* leader = proc_task_of(dir);
	if (!leader)
		return static_cast<dentry*>(ERR_PTR(-ENOENT));
	unsigned int nr = proc_name_to_int(reinterpret_cast<const char*>(d->d_qname.chars), d->d_qname.length);
	task_struct* task = nullptr;
	if (nr != ~0u) {
		rcu_read_lock();
		task = find_task_by_pid_in_ns(int(nr), proc_pid_ns_of(dir));
		if (task && proc_same_group(task, leader))
			get_task_struct(task);
		else
			task = nullptr;
		rcu_read_unlock();
	}
	put_task_struct(leader);
	if (!task)
		return static_cast<dentry*>(ERR_PTR(-ENOENT));
	dentry* result = proc_task_dir_instantiate(d, task, true);
	put_task_struct(task);
	return result;
}

struct thread_pick {
	task_struct* leader;
	s64 wanted;
	s64 seen;
	task_struct* found;
};

// The wanted-th live thread of the leader's group, counted in task-list
// order (the leader first).
static void pick_thread(task_struct* p, void* arg)
{
	auto* t = static_cast<thread_pick*>(arg);
	if (t->found || p->sig.leader != t->leader || p->exit_phase)
		return;
	if (t->seen++ == t->wanted) {
		get_task_struct(p);
		t->found = p;
	}
}

static int proc_task_readdir(file* f, dir_iter_ctx* ctx)
{
	task_struct* leader = proc_task_of(file_inode(f));
	if (!leader)
		return -ENOENT;
	proc_emit_dots(f, ctx);
	pid_namespace* ns = proc_pid_ns_of(file_inode(f));
	while (ctx->pos >= 2) {
		thread_pick pick = {leader->sig.leader, ctx->pos - 2, 0, nullptr};
		task_list_walk(pick_thread, &pick);
		if (!pick.found)
			break;
		int nr = __task_pid_nr_ns(pick.found, PIDTYPE_PID, ns);
		bool ok = true;
		if (nr) {
			char name[12];
			int len = snprintf(name, sizeof(name), "%u", unsigned(nr));
			ok = proc_fill_dir_cache(f, ctx, name, unsigned(len), tid_instantiate, pick.found, nullptr);
		}
		put_task_struct(pick.found);
		if (!ok)
			break;
		ctx->pos++;
	}
	put_task_struct(leader);
	return 0;
}

static int proc_task_getattr(mount_idmap* idmap, const path* p, stat_record* sr, u32 request_mask, unsigned int)
{
	inode* i = d_inode(p->p_dentry);
	generic_fillattr(idmap, request_mask, i, sr);
	if (task_struct* task = proc_task_of(i)) {
		sr->sr_nlink += unsigned(task->sig.signal ? task->sig.signal->nr_threads : 1);
		put_task_struct(task);
	}
	return 0;
}

const inode_operations proc_task_dir_iops = {
	.lookup = proc_task_lookup,
	.permission = proc_pid_dir_permission,
	.setattr = proc_pid_setattr,
	.getattr = proc_task_getattr,
};

const file_operations proc_task_dir_fops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_task_readdir,
};

// ---- Start-up ----

void proc_base_start()
{
	unsigned int dirs = 0;
	for (unsigned int n = 0; n < proc_tgid_table_size; n++)
		dirs += S_ISDIR(proc_tgid_table[n].mode);
	proc_tgid_link_count = 2 + dirs;
	dirs = 0;
	for (unsigned int n = 0; n < proc_tid_table_size; n++)
		dirs += S_ISDIR(proc_tid_table[n].mode);
	proc_tid_link_count = 2 + dirs;
}

} // namespace tarvo
