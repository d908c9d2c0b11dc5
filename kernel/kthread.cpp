// Kernel threads and kthreadd. A request is queued for kthreadd, which
// forks the thread; the new thread's first code (kthread_trampoline)
// finishes the request and sleeps until its creator wakes it.
//
// The request handshake: requester, kthreadd and the new thread each
// exchange the request's `done` pointer with null; exactly one of them
// sees it non-null and owns the final step (complete or free), so a
// requester killed while waiting leaks nothing and frees nothing twice.
#include <asm/uaccess.h>
#include <tarvo/bitops.h>
#include <tarvo/bug.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/exit.h>
#include <tarvo/freezer.h>
#include <tarvo/kthread.h>
#include <tarvo/list.h>
#include <tarvo/sched.h>
#include <tarvo/signal.h>
#include <tarvo/sched_fork.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>

namespace tarvo {

task_struct* kthreadd_task;

struct kthread_create_request {
	char* long_name;
	int (*fn)(void* data);
	void* data;
	int node;
	task_struct* result;
	completion* done;
	list_links list;
};

static DEFINE_SPINLOCK(kthread_request_lock);
static LIST_HEAD(kthread_request_list);

// --- The control record --------------------------------------------------------------

static kthread_control* kthread_control_of(task_struct* p)
{
	WARN_ON(!(p->flags & TF_KTHREAD));
	return p->kthread;
}

static kthread_control* kthread_control_peek(task_struct* p)
{
	return (p->flags & TF_KTHREAD) ? p->kthread : nullptr;
}

bool kthread_attach_control(task_struct* p)
{
	if (WARN_ON(p->kthread))
		return false;
	auto* k = static_cast<kthread_control*>(kzalloc(sizeof(kthread_control), GFP_KERNEL));
	if (!k)
		return false;
	init_completion(&k->park_done);
	init_completion(&k->exit_done);
	p->vfork_completion = &k->exit_done;
	p->kthread = k;
	return true;
}

void kthread_free_control(task_struct* p)
{
	kthread_control* k = p->kthread;
	if (!k)
		return;
	// The exit completes the task's vfork completion: it must not reach the
	// record freed here (a thread that becomes a user program frees it).
	unsigned long flags;
	spin_lock_irqsave(&p->wake_lock, flags);
	if (p->vfork_completion == &k->exit_done)
		p->vfork_completion = nullptr;
	p->kthread = nullptr;
	spin_unlock_irqrestore(&p->wake_lock, flags);
	kfree(k->long_name);
	kfree(k);
}

bool kthread_should_stop() { return test_bit(KTHREAD_BIT_STOP, &kthread_control_of(get_current())->flags); }
bool kthread_should_park() { return test_bit(KTHREAD_BIT_PARK, &kthread_control_of(get_current())->flags); }

bool kthread_stop_or_park_pending()
{
	kthread_control* k = kthread_control_peek(get_current());
	if (!k)
		return false;
	return test_bit(KTHREAD_BIT_STOP, &k->flags) || test_bit(KTHREAD_BIT_PARK, &k->flags);
}

bool kthread_freezable_should_stop(bool* was_frozen)
{
	bool frozen = false;
	if (freeze_wanted(get_current()))
		frozen = __refrigerator(true);
	if (was_frozen)
		*was_frozen = frozen;
	return kthread_should_stop();
}

void* kthread_data(task_struct* p) { return kthread_control_of(p)->data; }

int (*kthread_func(task_struct* p))(void*)
{
	kthread_control* k = kthread_control_peek(p);
	return k ? k->fn : nullptr;
}

// For diagnostics on tasks that may not be kernel threads at all.
void* kthread_probe_data_nofault(task_struct* p)
{
	kthread_control* k = kthread_control_peek(p);
	void* data = nullptr;
	if (k)
		(void)copy_from_kernel_nofault(&data, &k->data, sizeof(data));
	return data;
}

void kthread_mark_per_cpu(task_struct* p, int cpu)
{
	kthread_control* k = kthread_control_of(p);
	if (!k)
		return;
	if (cpu < 0) {
		clear_bit(KTHREAD_BIT_PER_CPU, &k->flags);
		return;
	}
	WARN_ON_ONCE(!(p->flags & TF_NO_SETAFFINITY));
	k->cpu = static_cast<unsigned int>(cpu);
	set_bit(KTHREAD_BIT_PER_CPU, &k->flags);
}

bool kthread_test_per_cpu(task_struct* p)
{
	kthread_control* k = kthread_control_peek(p);
	return k && test_bit(KTHREAD_BIT_PER_CPU, &k->flags);
}

void kthread_name_copy(char* buf, size_t size, task_struct* p)
{
	kthread_control* k = kthread_control_peek(p);
	const char* name = (k && k->long_name) ? k->long_name : p->command_name;
	memset(buf, 0, size);
	(void)strscpy(buf, name, size);
}

// --- Affinity ------------------------------------------------------------------------

static void task_allowed_set(task_struct* p, const cpumask* mask)
{
	cpumask_copy(&p->allowed_cpus, mask);
	p->effective_cpus = &p->allowed_cpus;
	p->allowed_cpu_count = static_cast<int>(cpumask_weight(mask));
}

// Binds a thread that is not running: it sleeps in `state`.
static void kthread_bind_mask_state(task_struct* p, const cpumask* mask, unsigned int state)
{
	if (!task_wait_until_inactive(p, state)) {
		WARN_ON(1);
		return;
	}
	unsigned long flags;
	spin_lock_irqsave(&p->wake_lock, flags);
	task_allowed_set(p, mask);
	p->flags |= TF_NO_SETAFFINITY;
	spin_unlock_irqrestore(&p->wake_lock, flags);
}

void kthread_bind_to_mask(task_struct* p, const cpumask* mask)
{
	kthread_bind_mask_state(p, mask, TASK_UNINTERRUPTIBLE);
}

static void kthread_bind_cpu_state(task_struct* p, unsigned int cpu, unsigned int state)
{
	cpumask one;
	cpumask_clear(&one);
	cpumask_set_cpu(cpu, &one);
	kthread_bind_mask_state(p, &one, state);
}

void kthread_bind(task_struct* p, unsigned int cpu) { kthread_bind_cpu_state(p, cpu, TASK_UNINTERRUPTIBLE); }

// --- Creation ------------------------------------------------------------------------

[[noreturn]] static void kthread_request_abandoned_exit(kthread_create_request* req)
{
	kfree(req->long_name);
	kfree(req);
	task_exit(-EINTR);
}

static void kthread_park_loop(kthread_control* k)
{
	for (;;) {
		set_current_state(TASK_PARKED);
		if (!test_bit(KTHREAD_BIT_PARK, &k->flags))
			break;
		// No kernel preemption: the wake-up in complete cannot take
		// the CPU before this task sleeps.
		complete(&k->park_done);
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

// The first code of every kernel thread, with its request as argument.
static int kthread_trampoline(void* arg)
{
	auto* req = static_cast<kthread_create_request*>(arg);
	int (*fn)(void*) = req->fn;
	void* data = req->data;
	completion* done = __atomic_exchange_n(&req->done, nullptr, __ATOMIC_ACQ_REL);
	if (!done)
		kthread_request_abandoned_exit(req); // the requester was killed

	task_struct* self = get_current();
	kthread_control* k = self->kthread;
	k->long_name = req->long_name;
	k->fn = fn;
	k->data = data;
	// kthreadd's own policy and CPUs are not passed on.
	set_user_nice(self, 0);
	unsigned long flags;
	spin_lock_irqsave(&self->wake_lock, flags);
	task_allowed_set(self, cpu_possible_mask);
	spin_unlock_irqrestore(&self->wake_lock, flags);

	__set_current_state(TASK_UNINTERRUPTIBLE);
	req->result = self;
	complete(done);
	schedule();

	int ret = -EINTR;
	if (!test_bit(KTHREAD_BIT_STOP, &k->flags)) {
		kthread_park_loop(k);
		ret = fn(data);
	}
	kthread_exit(ret);
}

static void kthread_spawn_request(kthread_create_request* req)
{
	int pid = kernel_thread_create(kthread_trampoline, req, req->long_name,
				       CL_SHARE_FS | CL_SHARE_FILES | static_cast<unsigned long>(SIGCHLD));
	if (pid >= 0)
		return;
	completion* done = __atomic_exchange_n(&req->done, nullptr, __ATOMIC_ACQ_REL);
	kfree(req->long_name);
	req->long_name = nullptr;
	if (!done) {
		kfree(req); // the requester gave up
		return;
	}
	req->result = static_cast<task_struct*>(ERR_PTR(pid));
	complete(done);
}

int kthreadd_loop(void*)
{
	task_struct* self = get_current();
	memset(self->command_name, 0, sizeof(self->command_name));
	(void)strscpy(self->command_name, "kthreadd", sizeof(self->command_name));
	self->child_exit_ignored = true;
	signal_ignore_all(self); // and so do the threads it forks
	unsigned long flags;
	spin_lock_irqsave(&self->wake_lock, flags);
	task_allowed_set(self, cpu_possible_mask);
	self->flags |= TF_NOFREEZE;
	spin_unlock_irqrestore(&self->wake_lock, flags);

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (list_empty(&kthread_request_list))
			schedule();
		__set_current_state(TASK_RUNNING);

		spin_lock(&kthread_request_lock);
		while (!list_empty(&kthread_request_list)) {
			auto* req = list_first_entry(&kthread_request_list, kthread_create_request, list);
			list_del_init(&req->list);
			spin_unlock(&kthread_request_lock);
			kthread_spawn_request(req);
			spin_lock(&kthread_request_lock);
		}
		spin_unlock(&kthread_request_lock);
	}
}

task_struct* kthread_create_on_node_va(int (*threadfn)(void* data), void* data, int node, const char* namefmt,
				       va_list args)
{
	if (WARN_ON_ONCE(!kthreadd_task))
		return static_cast<task_struct*>(ERR_PTR(-EAGAIN));
	auto* req = static_cast<kthread_create_request*>(kzalloc(sizeof(kthread_create_request), GFP_KERNEL));
	if (!req)
		return static_cast<task_struct*>(ERR_PTR(-ENOMEM));
	DECLARE_COMPLETION(done);
	req->fn = threadfn;
	req->data = data;
	req->node = node;
	req->done = &done;
	req->long_name = kvasprintf(GFP_KERNEL, namefmt, args);
	if (!req->long_name) {
		kfree(req);
		return static_cast<task_struct*>(ERR_PTR(-ENOMEM));
	}

	spin_lock(&kthread_request_lock);
	list_add_tail(&req->list, &kthread_request_list);
	spin_unlock(&kthread_request_lock);
	(void)wake_up_process(kthreadd_task);

	if (wait_for_completion_killable(&done)) {
		// Killed: whoever still sees `done` frees the request.
		if (__atomic_exchange_n(&req->done, nullptr, __ATOMIC_ACQ_REL))
			return static_cast<task_struct*>(ERR_PTR(-EINTR));
		// The finisher is about to signal: it must not touch a dead stack.
		wait_for_completion(&done);
	}
	task_struct* result = req->result;
	kfree(req);
	return result;
}

task_struct* kthread_create_on_node(int (*threadfn)(void* data), void* data, int node, const char* namefmt, ...)
{
	va_list args;
	va_start(args, namefmt);
	task_struct* p = kthread_create_on_node_va(threadfn, data, node, namefmt, args);
	va_end(args);
	return p;
}

task_struct* kthread_create_on_cpu(int (*threadfn)(void* data), void* data, unsigned int cpu, const char* namefmt)
{
	task_struct* p = kthread_create_on_node(threadfn, data, 0, namefmt, cpu);
	if (IS_ERR(p))
		return p;
	kthread_bind(p, cpu);
	p->kthread->cpu = cpu;
	return p;
}

int user_thread_create(int (*fn)(void* arg), void* arg, unsigned long flags)
{
	clone_request request{};
	request.flags = ((flags & 0xffffffffUL) & ~CL_SIGNAL_MASK) | CL_UNTRACED;
	request.exit_notify_signal = static_cast<int>(flags & CL_SIGNAL_MASK);
	request.entry = fn;
	request.entry_arg = arg;
	return task_clone(&request);
}

task_struct* kthread_run(int (*threadfn)(void* data), void* data, const char* name)
{
	task_struct* p = kthread_create_on_node(threadfn, data, -1, "%s", name);
	if (!IS_ERR(p))
		(void)wake_up_process(p);
	return p;
}

// --- Park, unpark, stop, exit --------------------------------------------------------

void kthread_parkme() { kthread_park_loop(kthread_control_of(get_current())); }

int kthread_park(task_struct* p)
{
	kthread_control* k = kthread_control_of(p);
	if (WARN_ON(p->flags & TF_EXITING))
		return -ENOSYS;
	if (WARN_ON_ONCE(test_bit(KTHREAD_BIT_PARK, &k->flags)))
		return -EBUSY;
	set_bit(KTHREAD_BIT_PARK, &k->flags);
	if (p != get_current()) {
		(void)wake_up_process(p);
		wait_for_completion(&k->park_done);
		// Off its CPU for real before the caller touches CPU state.
		WARN_ON_ONCE(!task_wait_until_inactive(p, TASK_PARKED));
	}
	return 0;
}

void kthread_unpark(task_struct* p)
{
	kthread_control* k = kthread_control_of(p);
	if (!test_bit(KTHREAD_BIT_PARK, &k->flags))
		return;
	// The CPU may have gone and come back while the thread was parked.
	if (test_bit(KTHREAD_BIT_PER_CPU, &k->flags))
		kthread_bind_cpu_state(p, k->cpu, TASK_PARKED);
	clear_bit(KTHREAD_BIT_PARK, &k->flags);
	(void)wake_up_state(p, TASK_PARKED);
}

int kthread_stop(task_struct* p)
{
	get_task_struct(p);
	kthread_control* k = kthread_control_of(p);
	set_bit(KTHREAD_BIT_STOP, &k->flags);
	kthread_unpark(p);
	task_set_thread_flag(p, TI_NOTIFY_SIGNAL); // an interruptible wait in the thread returns
	(void)wake_up_process(p);
	wait_for_completion(&k->exit_done);
	int ret = k->result;
	put_task_struct(p);
	return ret;
}

int kthread_stop_put(task_struct* p)
{
	int ret = kthread_stop(p);
	put_task_struct(p);
	return ret;
}

void kthread_exit(long result)
{
	kthread_control* k = kthread_control_of(get_current());
	k->result = static_cast<int>(result);
	task_exit(0);
}

void kthread_complete_and_exit(completion* comp, long code)
{
	if (comp)
		complete(comp);
	kthread_exit(code);
}

} // namespace tarvo
