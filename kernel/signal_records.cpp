// The signal records' life: the boot task's table and group record, their
// sharing or copying at creation, the fork fence that collects group-wide
// signals sent while a fork runs, and the release of a dead task's part.
#include <asm/thread_state.h>
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/kmem_cache.h>
#include <tarvo/sched.h>
#include <tarvo/sched_fork.h>
#include <tarvo/signal.h>
#include <tarvo/string.h>

#include "signal_internal.h"
#include "task_tree.h"

namespace tarvo {

static kmem_cache* sighand_cache;
static kmem_cache* signal_cache;

// The lock and wait queue are set up once per object: a table freed and
// reused stays a locked-the-same-way table for stale readers.
static void sighand_record_ctor(void* object)
{
	auto* sh = static_cast<sighand_table*>(object);
	spin_lock_init(&sh->lock);
	init_waitqueue_head(&sh->signalfd_wqh);
}

void signal_record_caches_init()
{
	sighand_cache = kmem_cache_create("sighand_cache", sizeof(sighand_table), alignof(sighand_table),
					  SLAB_PANIC | SLAB_TYPESAFE_BY_RCU, sighand_record_ctor);
	signal_cache = kmem_cache_create("signal_cache", sizeof(signal_group), alignof(signal_group), SLAB_PANIC,
					 nullptr);
}

static void sig_pending_init(sig_pending* p)
{
	INIT_LIST_HEAD(&p->list);
	p->signal = 0;
}

static void signal_group_init(signal_group* sg, task_struct* first)
{
	*sg = signal_group{};
	sg->refs = 1;
	sg->live = 1;
	sg->nr_threads = 1;
	sg->quick_threads = 1;
	INIT_LIST_HEAD(&sg->thread_head);
	INIT_LIST_HEAD(&sg->multiprocess);
	sig_pending_init(&sg->shared_pending);
	sg->curr_target = first;
	init_waitqueue_head(&sg->wait_chldexit);
	mutex_init(&sg->cred_guard_mutex);
	init_rwsem(&sg->exec_update_lock);
}

// The per-task part every new task starts with.
static void task_signal_fields_init(task_struct* t)
{
	sig_pending_init(&t->sig.pending);
	INIT_LIST_HEAD(&t->sig.thread_link);
	t->sig.real_blocked = 0;
	t->sig.restore_saved_mask = false;
	t->sig.job_control = 0;
	t->sig.ptrace = 0;
	t->sig.restart = restart_record{};
}

void signal_init_task(task_struct* init)
{
	static sighand_table init_sighand;
	static signal_group init_signal;
	sighand_record_ctor(&init_sighand);
	init_sighand.count = 1;
	signal_group_init(&init_signal, init);
	task_signal_fields_init(init);
	init->sig.sighand = &init_sighand;
	init->sig.signal = &init_signal;
	init->sig.leader = init;
	init->sig.blocked = 0;
	init->sig.altstack_flags = SS_DISABLE;
	list_add_tail(&init->sig.thread_link, &init_signal.thread_head);
}

int signal_records_fork(task_struct* p, u64 flags)
{
	task_struct* cur = get_current();
	task_signal_fields_init(p);
	p->sig.sighand = nullptr;
	p->sig.signal = nullptr;
	if (flags & CL_SHARE_SIGHAND) {
		spin_lock_irq(&cur->sig.sighand->lock);
		cur->sig.sighand->count++;
		spin_unlock_irq(&cur->sig.sighand->lock);
		p->sig.sighand = cur->sig.sighand;
	} else {
		auto* sh = static_cast<sighand_table*>(kmem_cache_alloc_noprof(sighand_cache, GFP_KERNEL));
		if (!sh)
			return -ENOMEM;
		sh->count = 1;
		spin_lock_irq(&cur->sig.sighand->lock);
		memcpy(sh->action, cur->sig.sighand->action, sizeof(sh->action));
		spin_unlock_irq(&cur->sig.sighand->lock);
		p->sig.sighand = sh;
		if (flags & CL_CLEAR_SIGHAND)
			signal_reset_handlers(p, true);
	}
	if (flags & CL_THREAD) {
		p->sig.signal = cur->sig.signal;
	} else {
		auto* sg = static_cast<signal_group*>(kmem_cache_alloc_noprof(signal_cache, GFP_KERNEL));
		if (!sg) {
			signal_records_drop(p, flags);
			return -ENOMEM;
		}
		signal_group_init(sg, p);
		p->sig.signal = sg;
	}
	if ((flags & CL_SHARE_VM) && !(flags & CL_VFORK)) {
		p->sig.altstack_base = 0;
		p->sig.altstack_size = 0;
		p->sig.altstack_flags = SS_DISABLE;
	}
	return 0;
}

static void sighand_put(sighand_table* sh)
{
	unsigned long flags;
	spin_lock_irqsave(&sh->lock, flags);
	bool last = --sh->count == 0;
	spin_unlock_irqrestore(&sh->lock, flags);
	if (last)
		kmem_cache_free(sighand_cache, sh);
}

void signal_records_drop(task_struct* p, u64 flags)
{
	if (p->sig.signal && !(flags & CL_THREAD))
		kmem_cache_free(signal_cache, p->sig.signal);
	p->sig.signal = nullptr;
	if (p->sig.sighand)
		sighand_put(p->sig.sighand);
	p->sig.sighand = nullptr;
}

void signal_records_link(task_struct* p, u64 flags, u64 delayed)
{
	task_struct* cur = get_current();
	signal_group* sg = p->sig.signal;
	if (flags & CL_THREAD) {
		__atomic_add_fetch(&sg->refs, 1, __ATOMIC_RELAXED);
		sg->live++;
		sg->nr_threads++;
		sg->quick_threads++;
		p->sig.leader = cur->sig.leader;
		list_add_tail(&p->sig.thread_link, &sg->thread_head);
		jobctl_join_group_stop(p);
		// A group that is exiting or executing has told its threads to
		// exit: one made meanwhile goes with them.
		if ((sg->flags & SG_GROUP_EXIT) || sg->group_exec_task) {
			p->sig.pending.signal |= sig_bit(SIGKILL);
			if (sg->exec_wait_count > 0)
				sg->exec_wait_count++;
		}
	} else {
		p->sig.leader = p;
		list_add_tail(&p->sig.thread_link, &sg->thread_head);
		sg->shared_pending.signal = delayed;
		sg->has_child_subreaper =
			cur->sig.signal->has_child_subreaper || cur->sig.signal->is_child_subreaper;
	}
	(void)task_recalc_sigpending(p);
}

bool signal_fork_fence_begin(multiprocess_entry* e, bool thread)
{
	task_struct* cur = get_current();
	e->signal = 0;
	INIT_LIST_HEAD(&e->node);
	spin_lock_irq(&cur->sig.sighand->lock);
	if (!thread)
		list_add(&e->node, &cur->sig.signal->multiprocess);
	recalc_sigpending();
	bool pending = task_signal_pending(cur);
	if (pending)
		list_del_init(&e->node);
	spin_unlock_irq(&cur->sig.sighand->lock);
	return !pending;
}

void signal_fork_fence_end(multiprocess_entry* e, bool thread)
{
	if (thread || list_empty(&e->node))
		return;
	task_struct* cur = get_current();
	unsigned long flags;
	spin_lock_irqsave(&cur->sig.sighand->lock, flags);
	list_del_init(&e->node);
	spin_unlock_irqrestore(&cur->sig.sighand->lock, flags);
}

void signal_records_release(task_struct* t)
{
	sighand_table* sh = t->sig.sighand;
	if (!sh)
		return;
	signal_group* sg = t->sig.signal;
	spin_lock_irq(&sh->lock);
	sg->nr_threads--;
	// An exec waiting for the group's other threads to go hears of the last.
	if (sg->exec_wait_count > 0 && --sg->exec_wait_count == 0)
		wake_up_process(sg->group_exec_task);
	if (sg->curr_target == t)
		sg->curr_target = list_is_last(&t->sig.thread_link, &sg->thread_head)
					  ? list_first_entry(&sg->thread_head, task_struct, sig.thread_link)
					  : list_next_entry(t, sig.thread_link);
	list_del_init(&t->sig.thread_link);
	if (sg->curr_target == t)
		sg->curr_target = nullptr;
	sig_pending_flush(&t->sig.pending);
	if (!sg->nr_threads)
		sig_pending_flush(&sg->shared_pending);
	WRITE_ONCE(t->sig.sighand, nullptr);
	spin_unlock_irq(&sh->lock);
	task_clear_thread_flag(t, TI_SIGPENDING);
	sighand_put(sh);
}

int sighand_unshare(task_struct* t)
{
	sighand_table* old = t->sig.sighand;
	// Only a task that uses the table can add a user: alone, it stays so.
	if (READ_ONCE(old->count) == 1)
		return 0;
	auto* sh = static_cast<sighand_table*>(kmem_cache_alloc_noprof(sighand_cache, GFP_KERNEL));
	if (!sh)
		return -ENOMEM;
	sh->count = 1;
	// Senders lock the table they find and check it is still the task's.
	unsigned long flags;
	spin_lock_irqsave(&task_list_lock, flags);
	spin_lock(&old->lock);
	memcpy(sh->action, old->action, sizeof(sh->action));
	WRITE_ONCE(t->sig.sighand, sh);
	spin_unlock(&old->lock);
	spin_unlock_irqrestore(&task_list_lock, flags);
	sighand_put(old);
	return 0;
}

void signal_group_put(task_struct* t)
{
	signal_group* sg = t->sig.signal;
	if (!sg || sg->refs == 0)
		return;
	if (__atomic_sub_fetch(&sg->refs, 1, __ATOMIC_ACQ_REL) == 0)
		kmem_cache_free(signal_cache, sg);
	t->sig.signal = nullptr;
}

} // namespace tarvo
