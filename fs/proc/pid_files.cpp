// Files of the per-process tables: single-show files run their routine
// with a referenced task, links resolve to a path of the task.
#include <tarvo/cpumask.h>
#include <tarvo/cred.h>
#include <tarvo/d_path.h>
#include <tarvo/errno.h>
#include <tarvo/fdtable.h>
#include <tarvo/file.h>
#include <tarvo/fs_struct.h>
#include <tarvo/groups.h>
#include <tarvo/mm.h>
#include <tarvo/mm_fault.h>
#include <tarvo/mm_lifecycle.h>
#include <tarvo/namei.h>
#include <tarvo/page.h>
#include <tarvo/pid.h>
#include <tarvo/rlimit.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/seq_file.h>
#include <tarvo/signal.h>
#include <tarvo/signal_abi.h>
#include <tarvo/signal_types.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/vm_area.h>
#include <tarvo/exit.h>
#include <tarvo/binfmts.h>
#include <tarvo/capability.h>
#include <tarvo/kstrtox.h>
#include <tarvo/mutex.h>
#include <tarvo/string_helpers.h>
#include <tarvo/printk.h>
#include <tarvo/sched_fork.h>
#include <asm/ptrace.h>
#include <asm/thread_state.h>
#include <asm/uaccess.h>

#include "proc_pid.h"

namespace tarvo {

// ---- Single-show files ----

static int task_single_show(seq_file* m, void*)
{
	inode* i = static_cast<inode*>(m->sf_private);
	task_struct* task = proc_task_of(i);
	if (!task)
		return -ESRCH;
	int err = PROC_I(i)->op.task_show(m, proc_pid_ns_of(i), PROC_I(i)->task_pid, task);
	put_task_struct(task);
	return err;
}

int proc_task_single_open(inode* i, file* f) { return single_open(f, task_single_show, i); }

// A per-task single-show file that also takes writes.
static constexpr file_operations task_single_rw_fops(ssize_t (*write)(file*, const char*, size_t, s64*))
{
	return {
		.llseek = seq_lseek,
		.write = write,
		.read_iter = seq_read_iter,
		.open = proc_task_single_open,
		.release = single_release,
	};
}

const file_operations proc_task_single_fops = {
	.llseek = seq_lseek,
	.read_iter = seq_read_iter,
	.open = proc_task_single_open,
	.release = single_release,
};

// "comm" also takes a new name, from the task's own thread group only.
static ssize_t comm_write(file* f, const char* ubuf, size_t count, s64*)
{
	char name[TASK_COMM_LEN];
	size_t len = count < TASK_COMM_LEN - 1 ? count : TASK_COMM_LEN - 1;
	if (copy_from_user(name, ubuf, len))
		return -EFAULT;
	name[len] = '\0';
	task_struct* task = proc_task_of(file_inode(f));
	if (!task)
		return -ESRCH;
	ssize_t result = ssize_t(count);
	if (proc_same_group(task, get_current()))
		task_comm_set(task, name, false);
	else
		result = -EINVAL;
	put_task_struct(task);
	return result;
}

const file_operations proc_comm_fops = task_single_rw_fops(comm_write);

// "timerslack_ns": the task's timer slack; setting another task's needs
// the scheduling capability, and real-time and deadline tasks keep none.
int proc_timerslack_show(seq_file* m, pid_namespace*, pid*, task_struct* task)
{
	u64 slack = READ_ONCE(task->sig.timer_slack_ns);
	seq_printf(m, "%llu\n", (unsigned long long)(slack ? slack : DEFAULT_TIMER_SLACK_NS));
	return 0;
}

static ssize_t timerslack_write(file* f, const char* ubuf, size_t count, s64*)
{
	char text[24];
	if (count == 0 || count >= sizeof(text))
		return -EINVAL;
	if (copy_from_user(text, ubuf, count))
		return -EFAULT;
	text[count] = '\0';
	unsigned long long value;
	if (int err = kstrtoull(text, 10, &value))
		return err;
	task_struct* task = proc_task_of(file_inode(f));
	if (!task)
		return -ESRCH;
	ssize_t result = ssize_t(count);
	if (task != get_current() && !capable(CAP_SYS_NICE)) {
		result = -EPERM;
	} else {
		bool realtime = task->policy == POLICY_FIFO || task->policy == POLICY_RR || task->policy == POLICY_DEADLINE;
		WRITE_ONCE(task->sig.timer_slack_ns, realtime ? 0 : u64(value));
	}
	put_task_struct(task);
	return result;
}

const file_operations proc_timerslack_fops = task_single_rw_fops(timerslack_write);

// ---- Out-of-memory adjustments ----

constexpr int OOM_ADJUST_MIN = -1000, OOM_ADJUST_MAX = 1000;
constexpr int OOM_LEGACY_DISABLE = -17, OOM_LEGACY_MAX = 15;

static DEFINE_MUTEX(oom_adj_mutex); // serialises the adjustment writes

int proc_oom_score_adj_show(seq_file* m, pid_namespace*, pid*, task_struct* task)
{
	signal_group* sg = task->sig.signal;
	seq_printf(m, "%hd\n", sg ? READ_ONCE(sg->oom_score_adj) : short(0));
	return 0;
}

int proc_oom_adj_show(seq_file* m, pid_namespace*, pid*, task_struct* task)
{
	signal_group* sg = task->sig.signal;
	int adj = sg ? READ_ONCE(sg->oom_score_adj) : 0;
	int legacy = adj == OOM_ADJUST_MAX ? OOM_LEGACY_MAX : adj * -OOM_LEGACY_DISABLE / OOM_ADJUST_MAX;
	seq_printf(m, "%d\n", legacy > OOM_LEGACY_MAX ? OOM_LEGACY_MAX : legacy);
	return 0;
}

// Stores a new adjustment for the task's group: lowering it (below the
// current value for the legacy file, below the group's floor otherwise)
// needs the resource capability, which also sets the floor.
static int proc_oom_adj_set(file* f, int adj, bool legacy)
{
	task_struct* task = proc_task_of(file_inode(f));
	if (!task)
		return -ESRCH;
	signal_group* sg = task->sig.signal;
	int err = sg ? 0 : -ESRCH;
	MutexGuard guard(oom_adj_mutex);
	if (!err) {
		bool lowering = legacy ? adj < sg->oom_score_adj : adj < sg->oom_score_adj_min;
		bool privileged = capable(CAP_SYS_RESOURCE);
		if (lowering && !privileged) {
			err = -EACCES;
		} else {
			if (legacy)
				pr_warn_once("%s (%d): /proc/%d/oom_adj is deprecated, please use /proc/%d/oom_score_adj instead.\n",
					     get_current()->command_name, task_pid_nr_current(), task_pid_nr(task),
					     task_pid_nr(task));
			WRITE_ONCE(sg->oom_score_adj, short(adj));
			if (!legacy && privileged)
				sg->oom_score_adj_min = short(adj);
		}
	}
	put_task_struct(task);
	return err;
}

// A decimal of at most a few characters, surrounding blanks ignored.
static int oom_value_from_user(const char* ubuf, size_t count, int* value)
{
	char text[16];
	if (count >= sizeof(text) - 1)
		count = sizeof(text) - 2;
	if (copy_from_user(text, ubuf, count))
		return -EFAULT;
	text[count] = '\0';
	char* start = strim(text);
	long long v;
	if (kstrtoll(start, 0, &v))
		return -EINVAL;
	*value = v < -100000 || v > 100000 ? 100001 : int(v);
	return 0;
}

static ssize_t oom_score_adj_write(file* f, const char* ubuf, size_t count, s64*)
{
	int value;
	if (int err = oom_value_from_user(ubuf, count, &value))
		return err;
	if (value < OOM_ADJUST_MIN || value > OOM_ADJUST_MAX)
		return -EINVAL;
	int err = proc_oom_adj_set(f, value, false);
	return err ? err : ssize_t(count);
}

static ssize_t oom_adj_write(file* f, const char* ubuf, size_t count, s64*)
{
	int value;
	if (int err = oom_value_from_user(ubuf, count, &value))
		return err;
	if (value < OOM_LEGACY_DISABLE || value > OOM_LEGACY_MAX)
		return -EINVAL;
	int adj = value == OOM_LEGACY_MAX ? OOM_ADJUST_MAX : value * OOM_ADJUST_MAX / -OOM_LEGACY_DISABLE;
	int err = proc_oom_adj_set(f, adj, true);
	return err ? err : ssize_t(count);
}

const file_operations proc_oom_score_adj_fops = task_single_rw_fops(oom_score_adj_write);

const file_operations proc_oom_adj_fops = task_single_rw_fops(oom_adj_write);

static void syscall_line(seq_file* m, task_struct* task)
{
	if (READ_ONCE(task->state) == TASK_RUNNING || (task->flags & TF_KTHREAD)) {
		seq_puts(m, "running\n");
		return;
	}
	const pt_regs* r = task_pt_regs(task);
	long nr = long(r->orig_ax);
	if (nr < 0)
		seq_printf(m, "%ld 0x%lx 0x%lx\n", nr, r->sp, r->ip);
	else
		seq_printf(m, "%ld 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx\n", nr, r->di, r->si, r->dx, r->r10,
			   r->r8, r->r9, r->sp, r->ip);
}

// "syscall": the call a sleeping task is in, for callers that may attach.
int proc_syscall_show(seq_file* m, pid_namespace*, pid*, task_struct* task)
{
	if (int err = proc_exec_update_lock(task))
		return err;
	int err = proc_may_access(task, PROC_ACCESS_ATTACH | PROC_ACCESS_FSCREDS) ? 0 : -EPERM;
	if (!err)
		syscall_line(m, task);
	proc_exec_update_unlock(task);
	return err;
}

// ---- Links: cwd, root, and the descriptors ----

// The object a link names (counted), for a caller the task lets look.
static int proc_pid_link_target(dentry* d, inode* i, path* target)
{
	task_struct* task = proc_task_of(i);
	if (!task)
		return -ENOENT;
	int err = proc_exec_update_lock(task);
	if (!err) {
		err = proc_may_access(task, PROC_ACCESS_READ | PROC_ACCESS_FSCREDS) ? PROC_I(i)->op.link_target(d, target)
										 : -EACCES;
		proc_exec_update_unlock(task);
	}
	put_task_struct(task);
	return err;
}

// Following the link moves the walk onto the object itself, not onto
// whatever its name now leads to: a deleted file or a pipe can be opened
// again, and a renamed directory is still found.
static const char* proc_pid_get_link(dentry* d, inode* i, link_release*)
{
	if (!d)
		return static_cast<const char*>(ERR_PTR(-ECHILD));
	path target;
	int err = proc_pid_link_target(d, i, &target);
	if (!err)
		err = walk_jump_to_link(&target);
	return err ? static_cast<const char*>(ERR_PTR(err)) : nullptr;
}

// Reading the link gives the object's path as text (at most a page).
int proc_pid_readlink(dentry* d, char* ubuf, int buflen)
{
	path target;
	int err = proc_pid_link_target(d, d_inode(d), &target);
	if (err)
		return err;
	char* page = static_cast<char*>(kmalloc(PAGE_BYTES, GFP_KERNEL));
	const char* text = page ? d_path(&target, page, int(PAGE_BYTES)) : static_cast<char*>(ERR_PTR(-ENOMEM));
	path_put(&target);
	int res = IS_ERR(text) ? int(PTR_ERR(text)) : readlink_copy(text, ubuf, buflen);
	kfree(page);
	return res;
}

const inode_operations proc_pid_link_iops = {
	.get_link = proc_pid_get_link,
	.readlink = proc_pid_readlink,
	.setattr = proc_pid_setattr,
};

// The task's root or working directory, counted: 0, or -ENOENT once the
// task let go of its record.
static int task_fs_path(task_struct* task, path* out, bool root)
{
	return proc_task_fs_read(task, root ? out : nullptr, root ? nullptr : out, nullptr) ? 0 : -ENOENT;
}

static int fs_path_of(dentry* d, path* out, bool root)
{
	task_struct* task = proc_task_of(d_inode(d));
	if (!task)
		return -ENOENT;
	int err = task_fs_path(task, out, root);
	put_task_struct(task);
	return err;
}

int proc_cwd_link(dentry* d, path* out) { return fs_path_of(d, out, false); }

int proc_exe_link(dentry* d, path* out)
{
	task_struct* task = proc_task_of(d_inode(d));
	if (!task)
		return -ENOENT;
	mm_struct* mm = proc_task_mm(task);
	put_task_struct(task);
	if (!mm)
		return -ENOENT;
	int err = -ENOENT;
	if (file* exe = mm->exe_file) {
		*out = exe->f_location;
		path_get(out);
		err = 0;
	}
	mmput(mm);
	return err;
}
int proc_root_link(dentry* d, path* out) { return fs_path_of(d, out, true); }

// ---- Reading another address space ----

long proc_mm_read(mm_struct* mm, unsigned long addr, char* buf, size_t len)
{
	size_t done = 0;
	mmap_read_lock(mm);
	while (done < len) {
		page* pg = nullptr;
		if (pin_user_pages_remote(mm, addr, 1, 0, &pg) != 1)
			break;
		size_t offset = addr & (PAGE_BYTES - 1);
		size_t n = PAGE_BYTES - offset < len - done ? PAGE_BYTES - offset : len - done;
		memcpy(buf + done, static_cast<char*>(page_address(pg)) + offset, n);
		unpin_user_page(pg);
		done += n;
		addr += n;
	}
	mmap_read_unlock(mm);
	return long(done);
}

// Writes [start, end) of the task's address space into the file.
static int show_user_range(seq_file* m, mm_struct* mm, unsigned long start, unsigned long end)
{
	char* chunk = static_cast<char*>(kmalloc(PAGE_BYTES, GFP_KERNEL));
	if (!chunk)
		return -ENOMEM;
	while (start < end) {
		size_t want = end - start < PAGE_BYTES ? end - start : PAGE_BYTES;
		long got = proc_mm_read(mm, start, chunk, want);
		if (got <= 0)
			break;
		seq_write(m, chunk, size_t(got));
		start += (unsigned long)got;
	}
	kfree(chunk);
	return 0;
}

int proc_cmdline_show(seq_file* m, pid_namespace*, pid*, task_struct* task)
{
	mm_struct* mm = proc_task_mm(task);
	if (!mm)
		return 0;
	int err = 0;
	if (mm->arg_end > mm->arg_start)
		err = show_user_range(m, mm, mm->arg_start, mm->arg_end);
	mmput(mm);
	return err;
}

int proc_environ_show(seq_file* m, pid_namespace*, pid*, task_struct* task)
{
	mm_struct* mm;
	if (int err = proc_task_mm_checked(task, PROC_ACCESS_READ | PROC_ACCESS_FSCREDS, &mm))
		return err == -ESRCH ? 0 : err;
	int err = 0;
	if (mm->env_end > mm->env_start)
		err = show_user_range(m, mm, mm->env_start, mm->env_end);
	mmput(mm);
	return err;
}

// ---- Names and states ----

static void task_comm_print(seq_file* m, task_struct* task, bool escape)
{
	char name[TASK_COMM_LEN + 1];
	memcpy(name, task->command_name, TASK_COMM_LEN);
	name[TASK_COMM_LEN] = '\0';
	if (!escape) {
		seq_printf(m, "%.64s", name);
		return;
	}
	for (const char* c = name; *c; c++) {
		if (*c == '\n')
			seq_puts(m, "\\n");
		else if (*c == '\\')
			seq_puts(m, "\\\\");
		else
			seq_putc(m, *c);
	}
}

int proc_comm_show(seq_file* m, pid_namespace*, pid*, task_struct* task)
{
	task_comm_print(m, task, false);
	seq_putc(m, '\n');
	return 0;
}

static const char* const task_state_names[] = {
	"R (running)", "S (sleeping)", "D (disk sleep)", "T (stopped)", "t (tracing stop)",
	"X (dead)",    "Z (zombie)",   "P (parked)",     "I (idle)",
};

static const char* task_state_name(const task_struct* task)
{
	unsigned int raw = READ_ONCE(task->state);
	unsigned int state = (raw | READ_ONCE(task->exit_phase)) & 0x7f;
	if ((raw & TASK_IDLE) == TASK_IDLE)
		return task_state_names[8];
	if (raw & (TASK_RTLOCK_WAIT | TASK_FROZEN))
		state = TASK_UNINTERRUPTIBLE;
	unsigned int index = 0;
	while (state) {
		index++;
		state >>= 1;
	}
	return task_state_names[index];
}

static int group_number(task_struct* task, pid_type type, pid_namespace* ns)
{
	return __task_pid_nr_ns(task, type, ns);
}

// ---- status ----

static void status_vm_line(seq_file* m, const char* label, unsigned long kb)
{
	seq_puts(m, label);
	seq_put_decimal_ull_width(m, "", kb, 8);
	seq_puts(m, " kB\n");
}

static unsigned long text_kb(const mm_struct* mm)
{
	if (mm->code_end <= mm->code_start)
		return 0;
	return (page_round_up(mm->code_end) - page_round_down(mm->code_start)) >> 10;
}

static void status_memory_lines(seq_file* m, mm_struct* mm)
{
	unsigned long anon = (unsigned long)mm->rss[MM_ANONPAGES];
	unsigned long filep = (unsigned long)mm->rss[MM_FILEPAGES];
	unsigned long shmem = (unsigned long)mm->rss[MM_SHMEMPAGES];
	unsigned long rss = anon + filep + shmem;
	unsigned long total = mm->total_vm;
	unsigned long text = text_kb(mm);
	unsigned long exec_kb = mm->exec_pages * 4;
	status_vm_line(m, "VmPeak:\t", (total > mm->peak_vm ? total : mm->peak_vm) * 4);
	status_vm_line(m, "VmSize:\t", total * 4);
	status_vm_line(m, "VmLck:\t", mm->locked_vm * 4);
	status_vm_line(m, "VmPin:\t", 0);
	status_vm_line(m, "VmHWM:\t", (rss > mm->peak_rss ? rss : mm->peak_rss) * 4);
	status_vm_line(m, "VmRSS:\t", rss * 4);
	status_vm_line(m, "RssAnon:\t", anon * 4);
	status_vm_line(m, "RssFile:\t", filep * 4);
	status_vm_line(m, "RssShmem:\t", shmem * 4);
	status_vm_line(m, "VmData:\t", mm->data_pages * 4);
	status_vm_line(m, "VmStk:\t", mm->stack_pages * 4);
	status_vm_line(m, "VmExe:\t", text < exec_kb ? text : exec_kb);
	status_vm_line(m, "VmLib:\t", exec_kb > text ? exec_kb - text : 0);
	status_vm_line(m, "VmPTE:\t", mm->pgtables_bytes >> 10);
	status_vm_line(m, "VmSwap:\t", (unsigned long)mm->rss[MM_SWAPENTS] * 4);
}

static void signal_set_line(seq_file* m, const char* label, u64 set)
{
	seq_printf(m, "%s%016llx\n", label, (unsigned long long)set);
}

// The supplementary groups, each followed by a space (one space alone
// for none).
static void status_groups_line(seq_file* m, task_struct* task)
{
	const cred* c = get_task_cred(task);
	const group_info* gi = c->group_info;
	for (int i = 0; gi && i < gi->ngroups; i++)
		seq_printf(m, "%u ", gi->gid[i]);
	if (!gi || !gi->ngroups)
		seq_putc(m, ' ');
	seq_putc(m, '\n');
	put_cred(c);
}

static void status_signal_lines(seq_file* m, task_struct* task)
{
	u64 pending = 0, shared = 0, blocked = 0, ignored = 0, caught = 0;
	int threads = 0;
	unsigned long limit = 0;
	sighand_table* sh = task->sig.sighand;
	signal_group* sg = task->sig.signal;
	if (sh && sg) {
		unsigned long flags;
		spin_lock_irqsave(&sh->lock, flags);
		pending = task->sig.pending.signal;
		shared = sg->shared_pending.signal;
		blocked = task->sig.blocked;
		for (int n = 0; n < SIGNAL_COUNT; n++) {
			unsigned long handler = sh->action[n].handler;
			if (handler == SIG_IGN)
				ignored |= u64(1) << n;
			else if (handler != SIG_DFL)
				caught |= u64(1) << n;
		}
		threads = sg->nr_threads;
		limit = sg->limits.pair[RLIMIT_SIGPENDING].cur;
		spin_unlock_irqrestore(&sh->lock, flags);
	}
	seq_printf(m, "Threads:\t%d\nSigQ:\t%lu/%lu\n", threads, signal_pending_count(task), limit);
	signal_set_line(m, "SigPnd:\t", pending);
	signal_set_line(m, "ShdPnd:\t", shared);
	signal_set_line(m, "SigBlk:\t", blocked);
	signal_set_line(m, "SigIgn:\t", ignored);
	signal_set_line(m, "SigCgt:\t", caught);
}

static int fd_table_size(task_struct* task)
{
	task_files* files = proc_task_files(task);
	if (!files)
		return 0;
	rcu_read_lock();
	int n = int(rcu_dereference(files->tf_table)->fdt_capacity);
	rcu_read_unlock();
	files_put(files);
	return n;
}

int proc_status_show(seq_file* m, pid_namespace* ns, pid* p, task_struct* task)
{
	seq_puts(m, "Name:\t");
	task_comm_print(m, task, true);
	seq_putc(m, '\n');
	int umask = -1;
	if (proc_task_fs_read(task, nullptr, nullptr, &umask))
		seq_printf(m, "Umask:\t%#04o\n", unsigned(umask));
	task_struct* parent = READ_ONCE(task->origin_parent);
	int ppid = (parent && !task->exit_phase) ? group_number(parent, PIDTYPE_TGID, ns) : 0;
	rcu_read_lock();
	const cred* c = rcu_dereference(task->real_cred);
	seq_printf(m, "State:\t%s\nTgid:\t%d\nNgid:\t0\nPid:\t%d\nPPid:\t%d\nTracerPid:\t0\n", task_state_name(task),
		   group_number(task, PIDTYPE_TGID, ns), pid_nr_ns(p, ns), ppid);
	seq_printf(m, "Uid:\t%u\t%u\t%u\t%u\nGid:\t%u\t%u\t%u\t%u\n", c->uid, c->euid, c->suid, c->fsuid, c->gid,
		   c->egid, c->sgid, c->fsgid);
	u64 caps[5] = {c->cap_inheritable, c->cap_permitted, c->cap_effective, c->cap_bset, c->cap_ambient};
	rcu_read_unlock();
	seq_printf(m, "FDSize:\t%d\nGroups:\t", fd_table_size(task));
	status_groups_line(m, task);
	seq_printf(m, "Kthread:\t%c\n", (task->flags & TF_KTHREAD) ? '1' : '0');
	if (mm_struct* mm = proc_task_mm(task)) {
		mmap_read_lock(mm);
		status_memory_lines(m, mm);
		mmap_read_unlock(mm);
		mmput(mm);
		seq_puts(m, "CoreDumping:\t0\nTHP_enabled:\t0\nuntag_mask:\t0xffffffffffffffff\n");
	}
	status_signal_lines(m, task);
	static const char* const cap_labels[] = {"CapInh:\t", "CapPrm:\t", "CapEff:\t", "CapBnd:\t", "CapAmb:\t"};
	for (int n = 0; n < 5; n++)
		seq_printf(m, "%s%016llx\n", cap_labels[n], (unsigned long long)caps[n]);
	seq_printf(m, "NoNewPrivs:\t%d\n", int(task->sig.atomic_flags & 1));
	seq_puts(m, "Speculation_Store_Bypass:\tunknown\nSpeculationIndirectBranch:\tunsupported\n");
	seq_printf(m, "Cpus_allowed:\t%*pb\nCpus_allowed_list:\t%*pbl\n", int(nr_cpu_ids),
		   cpumask_bits(&task->allowed_cpus), int(nr_cpu_ids), cpumask_bits(&task->allowed_cpus));
	seq_printf(m, "voluntary_ctxt_switches:\t%lu\nnonvoluntary_ctxt_switches:\t%lu\n", task->voluntary_switches,
		   task->involuntary_switches);
	return 0;
}

// ---- stat and statm ----

constexpr u64 NS_PER_TICK = 10000000; // 100 Hz

static int task_stat_show(seq_file* m, pid_namespace* ns, pid* p, task_struct* task, bool whole_group)
{
	bool permitted = proc_may_access(task, PROC_ACCESS_READ | PROC_ACCESS_FSCREDS);
	mm_struct* mm = proc_task_mm(task);
	task_struct* parent = READ_ONCE(task->origin_parent);
	signal_group* sg = task->sig.signal;
	int threads = sg ? sg->nr_threads : 1;
	unsigned long rlim = sg ? sg->limits.pair[RLIMIT_RSS].cur : RLIM_INFINITY;
	u64 run = task->fair.total_runtime;
	u64 pending = task->sig.pending.signal, blocked = task->sig.blocked, ignored = 0, caught = 0;
	if (sighand_table* sh = task->sig.sighand) {
		unsigned long flags;
		spin_lock_irqsave(&sh->lock, flags);
		if (whole_group && sg) {
			// The group's threads, the leader among them, add their run time.
			u64 group_run = 0;
			task_struct* t;
			list_for_each_entry(t, &sg->thread_head, sig.thread_link)
				group_run += t->fair.total_runtime;
			if (group_run)
				run = group_run;
		}
		spin_unlock_irqrestore(&sh->lock, flags);
		for (int n = 0; n < SIGNAL_COUNT; n++) {
			unsigned long handler = sh->action[n].handler;
			if (handler == SIG_IGN)
				ignored |= u64(1) << n;
			else if (handler != SIG_DFL)
				caught |= u64(1) << n;
		}
	}

	seq_put_decimal_ll(m, "", pid_nr_ns(p, ns));
	seq_puts(m, " (");
	task_comm_print(m, task, false);
	seq_puts(m, ") ");
	seq_putc(m, task_state_name(task)[0]);
	seq_put_decimal_ll(m, " ", parent ? group_number(parent, PIDTYPE_TGID, ns) : 0);
	seq_put_decimal_ll(m, " ", group_number(task, PIDTYPE_PGID, ns));
	seq_put_decimal_ll(m, " ", group_number(task, PIDTYPE_SID, ns));
	seq_puts(m, " 0 -1"); // controlling terminal and its foreground group
	seq_put_decimal_ull(m, " ", task->flags);
	seq_puts(m, " 0 0 0 0"); // faults
	seq_put_decimal_ull(m, " ", run / NS_PER_TICK);
	seq_puts(m, " 0 0 0");
	seq_put_decimal_ll(m, " ", task->effective_prio - 100);
	seq_put_decimal_ll(m, " ", task->nice_prio - 120);
	seq_put_decimal_ll(m, " ", threads);
	seq_puts(m, " 0");
	seq_put_decimal_ull(m, " ", task->start_ns / NS_PER_TICK);
	seq_put_decimal_ull(m, " ", mm ? mm->total_vm * PAGE_BYTES : 0);
	long rss = mm ? mm->rss[MM_FILEPAGES] + mm->rss[MM_ANONPAGES] + mm->rss[MM_SHMEMPAGES] : 0;
	seq_put_decimal_ull(m, " ", rss > 0 ? u64(rss) : 0);
	seq_put_decimal_ull(m, " ", rlim);
	seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->code_start : 1) : 0);
	seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->code_end : 1) : 0);
	seq_put_decimal_ull(m, " ", mm && permitted ? mm->stack_start : 0);
	seq_puts(m, " 0 0"); // saved user stack and instruction pointers
	seq_put_decimal_ull(m, " ", pending & 0x7fffffff);
	seq_put_decimal_ull(m, " ", blocked & 0x7fffffff);
	seq_put_decimal_ull(m, " ", ignored & 0x7fffffff);
	seq_put_decimal_ull(m, " ", caught & 0x7fffffff);
	bool not_running = READ_ONCE(task->state) != TASK_RUNNING;
	seq_put_decimal_ull(m, " ", permitted && (!whole_group || threads < 2) && not_running ? 1 : 0);
	seq_puts(m, " 0 0");
	seq_put_decimal_ll(m, " ", task->exit_notify_signal);
	seq_put_decimal_ll(m, " ", int(task->cpu));
	seq_put_decimal_ull(m, " ", task->rt_priority);
	seq_put_decimal_ull(m, " ", task->policy);
	seq_puts(m, " 0 0 0");
	if (mm && permitted) {
		unsigned long values[] = {mm->data_start, mm->data_end, mm->heap_start, mm->arg_start,
					  mm->arg_end,	  mm->env_start,  mm->env_end};
		for (unsigned long v : values)
			seq_put_decimal_ull(m, " ", v);
	} else {
		seq_puts(m, " 0 0 0 0 0 0 0");
	}
	seq_put_decimal_ll(m, " ", permitted ? task->exit_code : 0);
	seq_putc(m, '\n');
	if (mm)
		mmput(mm);
	return 0;
}

// The whole line under the exec-update lock: what the access check lets
// through (addresses, the stack) belongs to the image it checked.
static int task_stat_show_locked(seq_file* m, pid_namespace* ns, pid* p, task_struct* task, bool whole_group)
{
	if (int err = proc_exec_update_lock(task))
		return err;
	int err = task_stat_show(m, ns, p, task, whole_group);
	proc_exec_update_unlock(task);
	return err;
}

int proc_tgid_stat_show(seq_file* m, pid_namespace* ns, pid* p, task_struct* task)
{
	return task_stat_show_locked(m, ns, p, task, true);
}

int proc_tid_stat_show(seq_file* m, pid_namespace* ns, pid* p, task_struct* task)
{
	return task_stat_show_locked(m, ns, p, task, false);
}

int proc_statm_show(seq_file* m, pid_namespace*, pid*, task_struct* task)
{
	mm_struct* mm = proc_task_mm(task);
	if (!mm) {
		seq_puts(m, "0 0 0 0 0 0 0\n");
		return 0;
	}
	unsigned long shared = (unsigned long)(mm->rss[MM_FILEPAGES] + mm->rss[MM_SHMEMPAGES]);
	unsigned long resident = shared + (unsigned long)mm->rss[MM_ANONPAGES];
	unsigned long text = text_kb(mm) >> 2;
	seq_put_decimal_ull(m, "", mm->total_vm);
	seq_put_decimal_ull(m, " ", resident);
	seq_put_decimal_ull(m, " ", shared);
	seq_put_decimal_ull(m, " ", text);
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", mm->data_pages + mm->stack_pages);
	seq_puts(m, " 0\n");
	mmput(mm);
	return 0;
}

// ---- limits ----

static void limit_value(seq_file* m, unsigned long v)
{
	if (v == RLIM_INFINITY)
		seq_printf(m, "%-20s ", "unlimited");
	else
		seq_printf(m, "%-20lu ", v);
}

int proc_limits_show(seq_file* m, pid_namespace*, pid*, task_struct* task)
{
	static const struct {
		const char* name;
		const char* unit;
	} limit_names[RLIM_NLIMITS] = {
		{"Max cpu time", "seconds"},	 {"Max file size", "bytes"},	{"Max data size", "bytes"},
		{"Max stack size", "bytes"},	 {"Max core file size", "bytes"}, {"Max resident set", "bytes"},
		{"Max processes", "processes"}, {"Max open files", "files"},	{"Max locked memory", "bytes"},
		{"Max address space", "bytes"}, {"Max file locks", "locks"},	{"Max pending signals", "signals"},
		{"Max msgqueue size", "bytes"}, {"Max nice priority", nullptr}, {"Max realtime priority", nullptr},
		{"Max realtime timeout", "us"},
	};
	rlimit_set limits = initial_rlimits;
	if (sighand_table* sh = task->sig.sighand) {
		unsigned long flags;
		spin_lock_irqsave(&sh->lock, flags);
		if (task->sig.signal)
			limits = task->sig.signal->limits;
		spin_unlock_irqrestore(&sh->lock, flags);
	}
	seq_puts(m, "Limit                     Soft Limit           Hard Limit           Units     \n");
	for (unsigned int n = 0; n < RLIM_NLIMITS; n++) {
		seq_printf(m, "%-25s ", limit_names[n].name);
		limit_value(m, limits.pair[n].cur);
		limit_value(m, limits.pair[n].max);
		if (limit_names[n].unit)
			seq_printf(m, "%-10s\n", limit_names[n].unit);
		else
			seq_putc(m, '\n');
	}
	return 0;
}

// ---- mounts ----

static void mount_flags_text(seq_file* m, const mount_entry* me)
{
	int f = me->me_view.mv_flags;
	seq_puts(m, (f & MNT_READONLY) || (me->me_view.mv_sb->flags & SB_RDONLY) ? "ro" : "rw");
	if (f & MNT_NOSUID)
		seq_puts(m, ",nosuid");
	if (f & MNT_NODEV)
		seq_puts(m, ",nodev");
	if (f & MNT_NOEXEC)
		seq_puts(m, ",noexec");
	if (f & MNT_NOATIME)
		seq_puts(m, ",noatime");
	else if (f & MNT_RELATIME)
		seq_puts(m, ",relatime");
}

// Where a mount is attached: its parent's view and mountpoint, or its own
// root for the namespace's root mount.
static path mount_point_of(mount_entry* me)
{
	if (mount_has_parent(me))
		return path{&me->me_parent->me_view, me->me_mountpoint};
	return path{&me->me_view, me->me_view.mv_root};
}

static void super_options(seq_file* m, const mount_entry* me)
{
	vfs_superblock* sb = me->me_view.mv_sb;
	seq_puts(m, (sb->flags & SB_RDONLY) ? "ro" : "rw");
	if (sb->ops && sb->ops->show_options)
		sb->ops->show_options(m, me->me_view.mv_root);
}

int proc_mountinfo_show(seq_file* m, pid_namespace*, pid*, task_struct* task)
{
	// Which master group a slave receives from, seen from the task's root.
	path task_root = {};
	if (task_fs_path(task, &task_root, true))
		return -ENOENT;
	char* buf = static_cast<char*>(kmalloc(PAGE_BYTES, GFP_KERNEL));
	if (!buf) {
		path_put(&task_root);
		return -ENOMEM;
	}
	down_read(&mount_tree_sem);
	mount_entry* me;
	list_for_each_entry(me, &init_mount_ns->mns_mounts, me_tree_link) {
		vfs_superblock* sb = me->me_view.mv_sb;
		seq_printf(m, "%i %i %u:%u ", me->me_id, me->me_parent->me_id, MAJOR(sb->dev), MINOR(sb->dev));
		char* root = dentry_path_raw(me->me_view.mv_root, buf, int(PAGE_BYTES));
		seq_puts(m, IS_ERR(root) ? "/" : root);
		seq_putc(m, ' ');
		path where = mount_point_of(me);
		seq_path(m, &where, " \t\n\\");
		seq_putc(m, ' ');
		mount_flags_text(m, me);
		if (me->me_view.mv_flags & MNT_SHARED)
			seq_printf(m, " shared:%i", me->me_group_id);
		if (me->me_master) {
			int master = me->me_master->me_group_id;
			int from = prop_dominating_group(me, &task_root);
			seq_printf(m, " master:%i", master);
			if (from && from != master)
				seq_printf(m, " propagate_from:%i", from);
		}
		if (me->me_view.mv_flags & MNT_UNBINDABLE)
			seq_puts(m, " unbindable");
		seq_printf(m, " - %s %s ", sb->fs_type->name, me->me_devname ? me->me_devname : "none");
		super_options(m, me);
		seq_putc(m, '\n');
	}
	up_read(&mount_tree_sem);
	kfree(buf);
	path_put(&task_root);
	return 0;
}

int proc_mounts_show(seq_file* m, pid_namespace*, pid*, task_struct*)
{
	mount_ns* ns = init_mount_ns;
	down_read(&mount_tree_sem);
	mount_entry* me;
	list_for_each_entry(me, &ns->mns_mounts, me_tree_link) {
		vfs_superblock* sb = me->me_view.mv_sb;
		path where = mount_point_of(me);
		seq_puts(m, me->me_devname ? me->me_devname : "none");
		seq_putc(m, ' ');
		seq_path(m, &where, " \t\n\\");
		seq_putc(m, ' ');
		seq_puts(m, sb->fs_type->name);
		seq_putc(m, ' ');
		mount_flags_text(m, me);
		if (sb->ops && sb->ops->show_options)
			sb->ops->show_options(m, me->me_view.mv_root);
		seq_puts(m, " 0 0\n");
	}
	up_read(&mount_tree_sem);
	return 0;
}

// One line per mount: its source, where it is attached and its type.
int proc_mountstats_show(seq_file* m, pid_namespace*, pid*, task_struct*)
{
	down_read(&mount_tree_sem);
	mount_entry* me;
	list_for_each_entry(me, &init_mount_ns->mns_mounts, me_tree_link) {
		if (me->me_devname) {
			seq_puts(m, "device ");
			seq_escape_mem(m, me->me_devname, strlen(me->me_devname), ESCAPE_OCTAL, " \t\n\\");
		} else {
			seq_puts(m, "no device");
		}
		seq_puts(m, " mounted on ");
		path where = mount_point_of(me);
		seq_path(m, &where, " \t\n\\");
		seq_printf(m, " with fstype %s\n", me->me_view.mv_sb->fs_type->name);
	}
	up_read(&mount_tree_sem);
	return 0;
}

} // namespace tarvo
