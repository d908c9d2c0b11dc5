// Task creation: the task record and its kernel stack, the scheduler's
// fork steps, the architecture's thread set-up, the process tree and the
// task list; and the freeing of records and stacks.
//
// Credentials, descriptor tables, signal handlers and records and address
// spaces are copied or shared by the clone flags; file-system info,
// namespaces arrive with their subsystem.
#include <asm/ptrace_arch.h>
#include <asm/thread_state.h>
#include <asm/uaccess.h>
#include <tarvo/fdtable.h>
#include <tarvo/fs_struct.h>
#include <tarvo/bug.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/completion.h>
#include <tarvo/capability.h>
#include <tarvo/cred.h>
#include <tarvo/kmem_cache.h>
#include <tarvo/mmzone.h>
#include <tarvo/kthread.h>
#include <tarvo/file.h>
#include <tarvo/pid.h>
#include <tarvo/pidfd.h>
#include <tarvo/ptrace.h>
#include <tarvo/rcupdate.h>
#include <tarvo/rcupdate_trace.h>
#include <tarvo/sched.h>
#include <tarvo/ucount.h>
#include <tarvo/user_record.h>
#include <tarvo/sched_fork.h>
#include <tarvo/signal.h>
#include <tarvo/exit.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/vmalloc.h>

#include "fork_mm.h"
#include "task_tree.h"

namespace tarvo {

static kmem_cache* task_struct_cache;

DEFINE_SPINLOCK(task_list_lock);
int thread_count;
int thread_limit = 0x3fffffff;
unsigned long fork_count;

// A task with no parent, children or exit state yet.
static void task_tree_fields_init(task_struct* p)
{
	INIT_LIST_HEAD(&p->children);
	INIT_LIST_HEAD(&p->sibling_link);
	INIT_LIST_HEAD(&p->release_link);
	p->exit_phase = 0;
	p->exit_status = 0;
	p->child_exit_ignored = false;
	p->vfork_completion = nullptr;
	ptrace_fields_init(p);
	rcu_trace_task_fork(p);
}

void task_caches_init()
{
	task_struct_cache =
		kmem_cache_create("task_struct", sizeof(task_struct), alignof(task_struct), SLAB_PANIC | SLAB_HWCACHE_ALIGN, nullptr);
	thread_limit = thread_limit_for_pages(totalram_pages());
	pid_start_up(num_possible_cpus());
	uid_table_init();
	ucounts_init();
	cred_start_up();
	signal_caches_init();
	signal_init_task(&init_task);
	// Half the thread limit per user: one user alone cannot use it up.
	const rlimit_pair per_user = {static_cast<unsigned long>(thread_limit / 2),
				      static_cast<unsigned long>(thread_limit / 2)};
	init_task.sig.signal->limits.pair[RLIMIT_NPROC] = per_user;
	init_task.sig.signal->limits.pair[RLIMIT_SIGPENDING] = per_user;
	init_task.real_cred = &init_cred;
	init_task.cred = &init_cred;
	task_tree_fields_init(&init_task);
	init_task.parent = &init_task;
	init_task.origin_parent = &init_task;
	// The boot task carries the idle tasks' identifier in every role.
	for (unsigned int type = 0; type < PIDTYPE_MAX; type++) {
		init_task.task_pids[type] = &init_struct_pid;
		pid_attach_task(&init_task, static_cast<pid_type>(type));
	}
}

// --- Kernel stacks -------------------------------------------------------------------

// Two recycled stack areas per CPU; taken by exchange and given back by
// compare-and-swap with empty, so a release in interrupt context and a
// creation on the same CPU cannot lose one.
constexpr unsigned int STACK_CACHE_SLOTS = 2;
static void* stack_cache[NR_CPUS][STACK_CACHE_SLOTS];

static void* stack_alloc(int node)
{
	unsigned int cpu = raw_smp_processor_id();
	for (void*& slot : stack_cache[cpu]) {
		void* cached = __atomic_exchange_n(&slot, nullptr, __ATOMIC_ACQ_REL);
		if (cached) {
			memset(cached, 0, THREAD_STACK_SIZE);
			return cached;
		}
	}
	return vmalloc_node_alloc(THREAD_STACK_SIZE, THREAD_STACK_SIZE, GFP_KERNEL | __GFP_ZERO, node,
				  __builtin_return_address(0));
}

// A dead stack holds its own release record until a grace period passed.
static void stack_release_rcu(rcu_head* head)
{
	unsigned int cpu = raw_smp_processor_id();
	for (void*& slot : stack_cache[cpu]) {
		void* expected = nullptr;
		if (__atomic_compare_exchange_n(&slot, &expected, static_cast<void*>(head), false, __ATOMIC_ACQ_REL,
						__ATOMIC_RELAXED))
			return;
	}
	vfree(head);
}

void task_stack_put(task_struct* p)
{
	if (__atomic_sub_fetch(&p->stack_refs, 1, __ATOMIC_ACQ_REL) != 0)
		return;
	if (READ_ONCE(p->state) != TASK_DEAD) {
		// Freeing a live task's stack would pull it from under it: leak it.
		WARN_ON_ONCE(1);
		return;
	}
	void* stack = p->stack;
	p->stack = nullptr;
	if (stack == static_cast<void*>(init_task.stack))
		return;
	unsigned int cpu = raw_smp_processor_id();
	for (void*& slot : stack_cache[cpu]) {
		void* expected = nullptr;
		if (__atomic_compare_exchange_n(&slot, &expected, stack, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
			return;
	}
	call_rcu(static_cast<rcu_head*>(stack), stack_release_rcu);
}

// --- Records ----------------------------------------------------------------------------

static void free_task(task_struct* p)
{
	WARN_ON_ONCE(p->stack_refs != 0);
	release_user_cpus(p);
	if (p->flags & TF_KTHREAD)
		kthread_free_control(p);
	kmem_cache_free(task_struct_cache, p);
}

void __put_task_struct(task_struct* p)
{
	WARN_ON(!p->exit_phase);
	WARN_ON(READ_ONCE(p->refs) != 0);
	WARN_ON(p == get_current());
	cred_release_task(p);
	signal_group_put(p);
	free_task(p);
}

struct task_release_record {
	rcu_head head;
	task_struct* task;
};

static void visible_release_rcu(rcu_head* head)
{
	task_release_record* r = entry_of(head, task_release_record, head);
	task_struct* p = r->task;
	kfree(r);
	put_task_struct(p);
}

void task_visible_put(task_struct* p)
{
	if (__atomic_sub_fetch(&p->visible_refs, 1, __ATOMIC_ACQ_REL) != 0)
		return;
	// Readers under RCU may still look at the record: drop the last
	// visible reference after a grace period.
	auto* r = static_cast<task_release_record*>(kmalloc(sizeof(task_release_record), GFP_ATOMIC));
	if (!r) {
		synchronize_rcu();
		put_task_struct(p);
		return;
	}
	r->task = p;
	call_rcu(&r->head, visible_release_rcu);
}

// --- Creation ---------------------------------------------------------------------------

static int clone_flags_check(u64 f)
{
	if ((f & (CL_NEW_MOUNT_NS | CL_NEW_USER_NS)) && (f & CL_SHARE_FS))
		return -EINVAL;
	if ((f & CL_PARENT) && (get_current()->sig.signal->flags & SG_UNKILLABLE))
		return -EINVAL;
	if ((f & CL_THREAD) && (f & CL_NEW_PID_NS))
		return -EINVAL;
	// Namespaces are not built: asking for them cannot succeed.
	constexpr u64 NEW_NAMESPACES = 0x7e020080;
	if (f & NEW_NAMESPACES)
		return -EINVAL;
	if ((f & CL_THREAD) && !(f & CL_SHARE_SIGHAND))
		return -EINVAL;
	if ((f & CL_SHARE_SIGHAND) && !(f & CL_SHARE_VM))
		return -EINVAL;
	if ((f & CL_PIDFD) && (f & CL_DETACHED))
		return -EINVAL;
	if ((f & CL_THREAD) && (f & CL_NEW_USER_NS))
		return -EINVAL;
	return 0;
}

constexpr unsigned int TF_CLEARED_AT_FORK = TF_SUPERPRIV | TF_WQ_WORKER | TF_IDLE | TF_NO_SETAFFINITY;

// The copy of the caller's record, reset where a new task differs.
static void task_record_init(task_struct* p, const clone_request* request)
{
	task_clear_thread_flag(p, TI_NEED_RESCHED);
	*end_of_stack(p) = STACK_END_MAGIC;
	if (get_current()->effective_cpus == &get_current()->allowed_cpus)
		p->effective_cpus = &p->allowed_cpus;
	p->affinity_pending = nullptr; // the caller's moves are its own
	p->visible_refs = 2;
	p->refs = 1;
	p->wake_queue_next = nullptr;
	p->kthread = nullptr;
	p->real_cred = nullptr;
	p->cred = nullptr;
	p->in_async_call = 0;
	spin_lock_init(&p->wake_lock);
	spin_lock_init(&p->task_lock_word);
	p->pi = TASK_PI_STATE_INIT;

	p->flags &= ~TF_KTHREAD;
	if (request->is_kernel_thread)
		p->flags |= TF_KTHREAD;
	if (request->is_user_worker)
		p->flags |= TF_USER_WORKER;
	if (request->is_io_worker)
		p->flags |= TF_IO_WORKER;
	if (request->name) {
		memset(p->command_name, 0, sizeof(p->command_name));
		(void)strscpy(p->command_name, request->name, sizeof(p->command_name));
	}
	p->flags &= ~TF_CLEARED_AT_FORK;
	p->flags |= TF_FORKNOEXEC;
	p->thread_flags &= ~((1UL << TI_SIGPENDING) | (1UL << TI_NOTIFY_SIGNAL));
	p->voluntary_switches = 0;
	p->involuntary_switches = 0;
	p->exit_code = 0;
	p->mm = nullptr;
	p->mm_in_use = nullptr;
	p->fs = nullptr; // the record copy's pointer is not a reference
	p->walk_in_progress = nullptr;
	for (hlist_node& link : p->pid_links)
		INIT_HLIST_NODE(&link);
	task_tree_fields_init(p);
	p->exit_notify_signal = request->exit_notify_signal;
	p->task_work_head = nullptr;
	p->tid_set_addr = (request->flags & CL_CHILD_SETTID) ? request->child_tid_addr : 0;
	p->tid_clear_addr = (request->flags & CL_CHILD_CLEARTID) ? request->child_tid_addr : 0;
}

// Makes the new task visible: its identifiers, the task list, its place
// in the process tree and its thread group, and the counts. The fork
// fence's collected group-wide signals become a new group's shared set.
static void task_link_new(task_struct* p, pid* own, const clone_request* request, multiprocess_entry* fence, int trace)
{
	task_struct* caller = get_current();
	task_struct* leader = caller->sig.leader;
	u64 f = request->flags;
	unsigned long flags;
	spin_lock_irqsave(&task_list_lock, flags);
	spin_lock(&caller->sig.sighand->lock);
	if (f & (CL_PARENT | CL_THREAD)) {
		p->origin_parent = leader->origin_parent;
		p->sig.parent_exec_count = leader->sig.parent_exec_count;
		p->exit_notify_signal = (f & CL_THREAD) ? -1 : leader->exit_notify_signal;
	} else {
		p->origin_parent = caller;
		p->sig.parent_exec_count = caller->sig.self_exec_count;
		p->exit_notify_signal = request->exit_notify_signal;
	}
	p->parent = p->origin_parent;
	// Stepping and system-call tracing are the caller's, not the child's;
	// a traced caller's child may follow it to its tracer.
	single_step_off(p);
	syscall_work_set(p, SW_TRACE, false);
	syscall_work_set(p, SW_EMULATE, false);
	if ((trace || (f & CL_PTRACE)) && caller->sig.ptrace)
		ptrace_fork_inherit(p, caller);
	p->task_pids[PIDTYPE_PID] = own;
	p->task_pids[PIDTYPE_TGID] = (f & CL_THREAD) ? leader->task_pids[PIDTYPE_TGID] : own;
	p->task_pids[PIDTYPE_PGID] = caller->task_pids[PIDTYPE_PGID];
	p->task_pids[PIDTYPE_SID] = caller->task_pids[PIDTYPE_SID];
	signal_records_link(p, f, fence->signal);
	list_del_init(&fence->node);
	if (!(f & CL_THREAD)) {
		for (unsigned int type = PIDTYPE_TGID; type < PIDTYPE_MAX; type++)
			pid_attach_task(p, static_cast<pid_type>(type));
		// The first number of a namespace is its init, the reaper of orphans.
		if (pid_nr(own) == 1) {
			init_pid_ns.reaper = p;
			p->sig.signal->flags |= SG_UNKILLABLE;
		}
		list_add_tail(&p->sibling_link, &p->origin_parent->children);
	}
	pid_attach_task(p, PIDTYPE_PID);
	list_add_tail(&p->task_link, &init_task.task_link);
	thread_count++;
	fork_count++;
	spin_unlock(&caller->sig.sighand->lock);
	spin_unlock_irqrestore(&task_list_lock, flags);
}

void task_list_walk(void (*visit)(task_struct* p, void* arg), void* arg)
{
	unsigned long flags;
	spin_lock_irqsave(&task_list_lock, flags);
	visit(&init_task, arg);
	task_struct* p;
	list_for_each_entry(p, &init_task.task_link, task_link)
		visit(p, arg);
	spin_unlock_irqrestore(&task_list_lock, flags);
}

// A user past the caller's process limit gets no more processes, unless
// the caller may exceed limits or administers the system.
static int process_count_check(task_struct* p)
{
	if (cred_over_process_limit(p->real_cred) && !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN))
		return -EAGAIN;
	get_current()->flags &= ~TF_NPROC_EXCEEDED;
	return 0;
}

static task_struct* task_create_fenced(int trace, int node, const clone_request* request, multiprocess_entry* fence)
{
	int err;
	if (READ_ONCE(thread_count) >= READ_ONCE(thread_limit))
		return static_cast<task_struct*>(ERR_PTR(-EAGAIN));

	auto* p = static_cast<task_struct*>(kmem_cache_alloc_node_noprof(task_struct_cache, GFP_KERNEL, node));
	if (!p)
		return static_cast<task_struct*>(ERR_PTR(-ENOMEM));
	memcpy(p, get_current(), sizeof(*p));
	p->stack = stack_alloc(node);
	if (!p->stack) {
		kmem_cache_free(task_struct_cache, p);
		return static_cast<task_struct*>(ERR_PTR(-ENOMEM));
	}
	p->stack_refs = 1;
	task_record_init(p, request);
	if (dup_user_cpus(p, get_current(), node)) {
		p->state = TASK_DEAD;
		task_stack_put(p);
		kmem_cache_free(task_struct_cache, p);
		return static_cast<task_struct*>(ERR_PTR(-ENOMEM));
	}

	pid* own = &init_struct_pid;
	file* pidfile = nullptr;
	int pidfd = -1;
	err = files_copy_for_task(p, request->flags & CL_SHARE_FILES);
	if (!err)
		err = fs_struct_fork(p, request->flags);
	if (!err)
		err = cred_copy_for_new_task(p, request->flags);
	if (err)
		goto undo_sched;
	err = process_count_check(p);
	if (err)
		goto undo_sched;
	if (request->is_kernel_thread && !kthread_attach_control(p)) {
		err = -EAGAIN;
		goto undo_sched;
	}
	err = signal_records_fork(p, request->flags);
	if (err)
		goto undo_sched;
	if (!(request->flags & CL_THREAD)) {
		p->sig.signal->limits = get_current()->sig.signal->limits;
		p->sig.signal->oom_score_adj = get_current()->sig.signal->oom_score_adj;
		p->sig.signal->oom_score_adj_min = get_current()->sig.signal->oom_score_adj_min;
	}
	p->sig.pdeath_signal = 0;
	err = task_mm_fork(p, request->flags);
	if (err)
		goto undo_signal;
	err = sched_fork_task(request->flags, p);
	if (!err)
		err = thread_setup_child(p, request);
	if (err)
		goto undo_mm;

	if (!request->idle) {
		own = pid_alloc(task_active_pid_ns(get_current()), request->pid_numbers, request->pid_numbers_count);
		if (IS_ERR(own)) {
			err = static_cast<int>(PTR_ERR(own));
			goto undo_sched;
		}
	}
	p->pid = pid_nr(own);
	p->tgid = (request->flags & CL_THREAD) ? get_current()->tgid : p->pid;
	if (request->flags & CL_PIDFD) {
		pidfd = pidfd_file_prepare(own, (request->flags & CL_THREAD) ? PIDFD_THREAD : 0, &pidfile);
		if (pidfd < 0) {
			err = pidfd;
			goto undo_pid;
		}
		u32 word = static_cast<u32>(pidfd);
		if (copy_to_user(reinterpret_cast<void*>(request->pidfd_addr), &word, sizeof(word))) {
			err = -EFAULT;
			goto undo_pidfd;
		}
	}
	err = sched_fork_place(p);
	if (err)
		goto undo_pidfd;
	task_link_new(p, own, request, fence, trace);
	if (pidfile)
		fd_install(static_cast<unsigned int>(pidfd), pidfile);
	sched_fork_done(p);
	return p;

undo_pidfd:
	if (pidfile) {
		fput(pidfile);
		put_unused_fd(static_cast<unsigned int>(pidfd));
	}
undo_pid:
	if (own != &init_struct_pid)
		pid_free(own);
undo_mm:
	task_mm_fork_undo(p, request->flags);
undo_signal:
	signal_records_drop(p, request->flags);
undo_sched:
	sched_fork_cancel(p);
	files_exit(p);
	fs_struct_exit(p);
	if (p->real_cred)
		cred_process_uncount(p);
	cred_release_task(p);
	p->state = TASK_DEAD;
	task_stack_put(p);
	free_task(p);
	return static_cast<task_struct*>(ERR_PTR(err));
}

task_struct* task_create(pid*, int trace, int node, const clone_request* request)
{
	u64 f = request->flags;
	int err = clone_flags_check(f);
	if (err)
		return static_cast<task_struct*>(ERR_PTR(err));
	multiprocess_entry fence;
	if (!signal_fork_fence_begin(&fence, f & CL_THREAD))
		return static_cast<task_struct*>(ERR_PTR(-ERESTARTNOINTR));
	task_struct* p = task_create_fenced(trace, node, request, &fence);
	signal_fork_fence_end(&fence, f & CL_THREAD);
	return p;
}

int task_clone(const clone_request* request)
{
	u64 f = request->flags;
	if ((f & CL_PIDFD) && (f & CL_PARENT_SETTID) && request->pidfd_addr == request->parent_tid_addr)
		return -EINVAL;
	// The tracer hears of the new task when it asked for this kind.
	int trace = 0;
	if (!(f & CL_UNTRACED)) {
		if (f & CL_VFORK)
			trace = PT_EVENT_VFORK;
		else if (request->exit_notify_signal != SIGCHLD)
			trace = PT_EVENT_CLONE;
		else
			trace = PT_EVENT_FORK;
		if (!ptrace_event_enabled(get_current(), trace))
			trace = 0;
	}
	task_struct* p = task_create(nullptr, trace, -1, request);
	if (IS_ERR(p))
		return static_cast<int>(PTR_ERR(p));
	int nr = pid_vnr(p->task_pids[PIDTYPE_PID]);
	if (f & CL_PARENT_SETTID) {
		u32 word = static_cast<u32>(nr);
		(void)copy_to_user(reinterpret_cast<void*>(request->parent_tid_addr), &word, sizeof(word));
	}
	DECLARE_COMPLETION(vfork_done);
	if (f & CL_VFORK) {
		p->vfork_completion = &vfork_done;
		get_task_struct(p);
	}
	start_new_task(p);
	if (trace)
		ptrace_event(trace, static_cast<unsigned long>(nr));
	if (f & CL_VFORK) {
		// The parent goes on when the child lets go of the address space.
		if (wait_for_completion_killable(&vfork_done)) {
			unsigned long flags;
			spin_lock_irqsave(&p->wake_lock, flags);
			p->vfork_completion = nullptr;
			spin_unlock_irqrestore(&p->wake_lock, flags);
		} else {
			ptrace_event(PT_EVENT_VFORK_DONE, static_cast<unsigned long>(nr));
		}
		put_task_struct(p);
	}
	return nr;
}

void task_first_return_user()
{
	task_struct* t = get_current();
	if (!t->tid_set_addr)
		return;
	u32 tid = static_cast<u32>(pid_vnr(t->task_pids[PIDTYPE_PID]));
	(void)copy_to_user(reinterpret_cast<void*>(t->tid_set_addr), &tid, sizeof(tid)); // a failed store is no error
}

int kernel_thread_create(int (*fn)(void* arg), void* arg, const char* name, unsigned long flags)
{
	clone_request request{};
	request.flags = ((flags & 0xffffffffUL) & ~CL_SIGNAL_MASK) | CL_SHARE_VM | CL_UNTRACED;
	request.exit_notify_signal = static_cast<int>(flags & CL_SIGNAL_MASK);
	request.is_kernel_thread = 1;
	request.name = name;
	request.entry = fn;
	request.entry_arg = arg;
	return task_clone(&request);
}

// What the interrupt core asks about a task.
const char* task_comm(const task_struct* task) { return task->command_name; }
int task_pid_nr(const task_struct* task) { return task->pid; }
bool task_is_exiting(const task_struct* task) { return task->flags & TF_EXITING; }

} // namespace tarvo
