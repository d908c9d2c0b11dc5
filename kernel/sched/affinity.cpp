// Changing a task's allowed CPUs. A queued task that must leave its CPU is
// moved at once; a running one (or one pinned by migrate_disable) is moved
// by its CPU's stopper, which preempts everything there. Requesters that
// need the same task moved share one record on the first requester's
// stack and all return once the move is done.
#include <tarvo/bug.h>
#include <tarvo/completion.h>
#include <tarvo/cpu.h>
#include <tarvo/errno.h>
#include <tarvo/irqflags.h>
#include <tarvo/rcupdate.h>
#include <tarvo/slab.h>
#include <tarvo/smp.h>
#include <tarvo/wait.h>
#include <tarvo/wait_bit.h>

#include "sched.h"

namespace tarvo {

// A move of p that requesters wait for. Lives on the stack of the first
// requester, which returns only when `refs` fell to 0. Fields other than
// refs change under both of p's locks.
struct pending_move {
	int refs;	  // atomic: the requesters still using the record
	int stop_pending; // a stopper work for the record is queued
	completion done;
	stopper_work stop_work;
	migration_arg arg;
};

constexpr u16 MIGRATE_PUSH_REQUESTED = 0x1;

static int push_stop_work(void* data);

// --- Applying a mask ---------------------------------------------------------------------

void set_affinity_common(task_struct* p, affinity_request* req)
{
	if (req->flags & (AFFINITY_MIGRATE_DISABLE | AFFINITY_MIGRATE_ENABLE)) {
		p->effective_cpus = req->new_mask;
		return;
	}
	cpumask_copy(&p->allowed_cpus, req->new_mask);
	p->allowed_cpu_count = static_cast<int>(cpumask_weight(req->new_mask));
	if (req->flags & AFFINITY_USER) {
		cpumask* old = p->user_cpus;
		p->user_cpus = req->user_mask;
		req->user_mask = old;
	}
}

// The class sees the change with p off its queue, as a priority change would.
void apply_affinity(task_struct* p, affinity_request* req)
{
	task_change_guard change(task_rq(p), p, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
	p->sched_class->set_affinity(p, req);
}

// A user mask is at least as large as an RCU callback, which is laid over
// it when it is freed from under a raw lock.
static constexpr size_t USER_MASK_BYTES = sizeof(cpumask) > sizeof(rcu_callback) ? sizeof(cpumask)
										   : sizeof(rcu_callback);

cpumask* user_mask_alloc(int node)
{
	(void)node;
	return static_cast<cpumask*>(kmalloc(USER_MASK_BYTES, GFP_KERNEL));
}

void force_set_affinity(task_struct* p, const cpumask* mask)
{
	affinity_request req = { mask, nullptr, AFFINITY_USER };
	apply_affinity(p, &req);
	if (req.user_mask)
		kvfree_call_rcu(reinterpret_cast<rcu_callback*>(req.user_mask), req.user_mask);
}

// --- The move ----------------------------------------------------------------------------

static void pending_complete(pending_move* pending)
{
	if (pending)
		complete_all(&pending->done);
}

// Detaches p's record, unless its stopper work will finish it.
static pending_move* pending_take_if_idle(task_struct* p)
{
	pending_move* pending = p->affinity_pending;
	if (!pending || pending->stop_pending)
		return nullptr;
	p->affinity_pending = nullptr;
	return pending;
}

static void queue_push(run_queue* rq, task_struct* p)
{
	if (stop_machine_cpu_queue(static_cast<unsigned int>(rq->cpu), push_stop_work, p, &rq->push_request))
		return;
	// The CPU is going down: its own push moves what is left there.
	unsigned long flags = runq_lock_irqsave(rq);
	rq->push_in_flight = 0;
	runq_unlock_irqrestore(rq, flags);
	put_task_struct(p);
}

// p's CPU is allowed: only a deferred push of a task that was pinned, and
// a record nobody's stopper work will finish, are left to handle.
static int affine_stay(run_queue* rq, task_struct* p, u32 flags, unsigned long irq)
{
	bool push = false;
	if ((flags & AFFINITY_MIGRATE_ENABLE) && (p->migrate_flags & MIGRATE_PUSH_REQUESTED) && !rq->push_in_flight) {
		rq->push_in_flight = 1;
		get_task_struct(p);
		push = true;
	}
	pending_move* done = pending_take_if_idle(p);
	task_runq_unlock(rq, p, irq);
	if (push)
		queue_push(rq, p);
	pending_complete(done);
	return 0;
}

static void pending_install(pending_move* own, task_struct* p, int dest)
{
	if (p->affinity_pending) {
		__atomic_add_fetch(&p->affinity_pending->refs, 1, __ATOMIC_RELAXED);
		p->affinity_pending->arg.dest_cpu = dest;
		return;
	}
	own->refs = 1;
	own->stop_pending = 0;
	init_completion(&own->done);
	own->arg = { p, dest, own };
	p->affinity_pending = own;
}

// Waits for the move; the frame that owns the record also waits until no
// other requester still reads it.
static void pending_wait(pending_move* pending, pending_move* own)
{
	wait_for_completion(&pending->done);
	if (__atomic_sub_fetch(&pending->refs, 1, __ATOMIC_ACQ_REL) == 0)
		wake_up_var(&pending->refs);
	if (pending != own)
		return;
	waitqueue_head* queue = __var_waitqueue(&own->refs);
	wait_bit_entry entry;
	init_wait_var_entry(&entry, &own->refs, 0);
	for (;;) {
		prepare_to_wait(queue, &entry.wq_entry, TASK_UNINTERRUPTIBLE);
		if (!__atomic_load_n(&own->refs, __ATOMIC_ACQUIRE))
			break;
		schedule();
	}
	finish_wait(queue, &entry.wq_entry);
	WARN_ON_ONCE(own->stop_pending);
}

// Both of p's locks held on entry; released here.
static int affine_move(run_queue* rq, task_struct* p, int dest, u32 flags, unsigned long irq)
{
	if (cpumask_test_cpu(static_cast<unsigned int>(task_cpu(p)), &p->allowed_cpus))
		return affine_stay(rq, p, flags, irq);

	pending_move own;
	if (!(flags & AFFINITY_MIGRATE_ENABLE))
		pending_install(&own, p, dest);
	pending_move* pending = p->affinity_pending;
	if (!pending) {
		// A migrate_enable() with no affinity change waiting on it.
		WARN_ON_ONCE(1);
		task_runq_unlock(rq, p, irq);
		return -EINVAL;
	}

	if (READ_ONCE(p->running_on_cpu) || READ_ONCE(p->state) == TASK_WAKING) {
		bool queued_before = pending->stop_pending;
		pending->stop_pending = 1;
		if (flags & AFFINITY_MIGRATE_ENABLE)
			p->migrate_flags &= static_cast<u16>(~MIGRATE_PUSH_REQUESTED);
		task_runq_unlock(rq, p, irq);
		if (!queued_before)
			(void)stop_machine_cpu_queue(static_cast<unsigned int>(rq->cpu), migration_stop_work,
						     &pending->arg, &pending->stop_work);
		if (flags & AFFINITY_MIGRATE_ENABLE)
			return 0;
	} else {
		pending_move* done = nullptr;
		if (!task_migration_disabled(p)) {
			if (task_on_rq_queued(p))
				rq = runq_move_task(rq, p, dest);
			done = pending_take_if_idle(p);
		}
		task_runq_unlock(rq, p, irq);
		pending_complete(done);
	}
	pending_wait(pending, &own);
	return 0;
}

// Both of p's locks held on entry; released on every return.
static int change_affinity_locked(task_struct* p, affinity_request* req, run_queue* rq, unsigned long irq)
{
	runq_update_clock(rq);
	bool kthread = p->flags & TF_KTHREAD;
	const cpumask* valid = (kthread || task_migration_disabled(p)) ? cpu_online_mask : cpu_active_mask;
	int ret = -EINVAL;
	if (!kthread && !cpumask_subset(req->new_mask, cpu_possible_mask))
		goto out;
	if ((req->flags & AFFINITY_CHECK) && (p->flags & TF_NO_SETAFFINITY))
		goto out;
	if (!(req->flags & AFFINITY_MIGRATE_ENABLE)) {
		if (cpumask_equal(req->new_mask, &p->allowed_cpus)) {
			if (req->flags & AFFINITY_USER) {
				cpumask* old = p->user_cpus;
				p->user_cpus = req->user_mask;
				req->user_mask = old;
			}
			ret = 0;
			goto out;
		}
		if (p == get_current() && task_migration_disabled(p) &&
		    !cpumask_test_cpu(static_cast<unsigned int>(task_cpu(p)), req->new_mask)) {
			WARN_ON_ONCE(1);
			ret = -EBUSY;
			goto out;
		}
	}
	{
		unsigned int dest = cpumask_any_and_distribute(valid, req->new_mask);
		if (dest >= nr_cpu_ids)
			goto out;
		apply_affinity(p, req);
		return affine_move(rq, p, static_cast<int>(dest), req->flags, irq);
	}
out:
	task_runq_unlock(rq, p, irq);
	return ret;
}

int change_affinity(task_struct* p, affinity_request* req)
{
	unsigned long irq;
	run_queue* rq = task_runq_lock(p, &irq);
	// A kernel request narrows what the user asked for when the two meet.
	if (p->user_cpus &&
	    !(req->flags & (AFFINITY_MIGRATE_DISABLE | AFFINITY_MIGRATE_ENABLE | AFFINITY_USER)) &&
	    cpumask_and(&rq->scratch_cpus, req->new_mask, p->user_cpus))
		req->new_mask = &rq->scratch_cpus;
	return change_affinity_locked(p, req, rq, irq);
}

int set_cpus_allowed_ptr(task_struct* p, const cpumask* mask)
{
	affinity_request req = { mask, nullptr, 0 };
	return change_affinity(p, &req);
}

// --- The stopper's side --------------------------------------------------------------------

static void migration_unlock(run_queue* rq, task_struct* p, unsigned long irq)
{
	runq_unlock(rq);
	spin_unlock(&p->wake_lock);
	local_irq_restore(irq);
}

int migration_stop_work(void* data)
{
	auto* arg = static_cast<migration_arg*>(data);
	task_struct* p = arg->task;
	pending_move* pending = arg->pending;
	pending_move* done = nullptr;

	unsigned long irq;
	local_irq_save(irq);
	// A wake-up that placed p here may still sit in the call queue.
	cpu_call_flush_pending();
	spin_lock(&p->wake_lock);
	run_queue* rq = this_rq();
	runq_lock(rq);
	WARN_ON_ONCE(pending && pending != p->affinity_pending);

	if (task_rq(p) == rq) {
		if (task_migration_disabled(p))
			goto out;
		if (pending) {
			p->affinity_pending = nullptr;
			done = pending;
			if (cpumask_test_cpu(static_cast<unsigned int>(task_cpu(p)), &p->allowed_cpus))
				goto out;
		}
		if (task_on_rq_queued(p)) {
			runq_update_clock(rq);
			rq = migrate_to(rq, p, arg->dest_cpu);
		} else {
			p->wake_cpu_hint = arg->dest_cpu;
		}
	} else if (pending) {
		if (cpumask_test_cpu(static_cast<unsigned int>(task_cpu(p)), p->effective_cpus)) {
			p->affinity_pending = nullptr;
			done = pending;
			goto out;
		}
		// p moved before this ran: follow it.
		WARN_ON_ONCE(!pending->stop_pending);
		int cpu = task_cpu(p);
		migration_unlock(rq, p, irq);
		(void)stop_machine_cpu_queue(static_cast<unsigned int>(cpu), migration_stop_work, arg,
					     &pending->stop_work);
		return 0;
	}
out:
	if (pending)
		pending->stop_pending = 0;
	migration_unlock(rq, p, irq);
	pending_complete(done);
	return 0;
}

// Moves a task that was pinned when a class wanted it elsewhere, now that
// it may move; the class chooses the target.
static int push_stop_work(void* data)
{
	auto* p = static_cast<task_struct*>(data);
	run_queue* rq = this_rq();
	spin_lock_irq(&p->wake_lock);
	runq_lock(rq);
	if (task_rq(p) == rq) {
		if (task_migration_disabled(p)) {
			p->migrate_flags |= MIGRATE_PUSH_REQUESTED;
		} else {
			p->migrate_flags &= static_cast<u16>(~MIGRATE_PUSH_REQUESTED);
			run_queue* target = p->sched_class->find_lock_target ? p->sched_class->find_lock_target(p, rq)
									      : nullptr;
			if (target && task_rq(p) == rq) {
				runq_deactivate(rq, p, 0);
				task_set_cpu(p, target->cpu);
				runq_activate(target, p, 0);
				resched_running(target);
			}
			if (target && target != rq)
				runq_unlock(target);
		}
	}
	rq->push_in_flight = 0;
	runq_unlock(rq);
	spin_unlock_irq(&p->wake_lock);
	put_task_struct(p);
	return 0;
}

// --- User masks ------------------------------------------------------------------------------

int dup_user_cpus(task_struct* dst, const task_struct* src, int node)
{
	dst->user_cpus = nullptr;
	if (!READ_ONCE(src->user_cpus))
		return 0;
	cpumask* buf = user_mask_alloc(node);
	if (!buf)
		return -ENOMEM;
	auto* s = const_cast<task_struct*>(src);
	unsigned long flags;
	spin_lock_irqsave(&s->wake_lock, flags);
	if (s->user_cpus) {
		cpumask_copy(buf, s->user_cpus);
		dst->user_cpus = buf;
		buf = nullptr;
	}
	spin_unlock_irqrestore(&s->wake_lock, flags);
	kfree(buf);
	return 0;
}

void release_user_cpus(task_struct* p)
{
	kfree(p->user_cpus);
	p->user_cpus = nullptr;
}

} // namespace tarvo
