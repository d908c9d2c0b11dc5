// The fair class: its operations table, moving tasks in and out of the
// EEVDF queue (with delayed dequeue of tasks that sleep while ineligible),
// charging the running task, wake-up preemption, the tick, yielding and
// reweighting.
//
// Not built yet, and so absent from these paths: the deadline-class fair
// server (started with the first fair task, charged with idle time), the
// thread-group CPU timers, and of load balancing the balance slot (the
// newly-idle pull) and the root domain's overload flag. Placement across
// CPUs and the periodic pull are fair_balance.cpp's.
#include <tarvo/bug.h>
#include <tarvo/jiffies.h>

#include "fair_signals.h"
#include "sched.h"

namespace tarvo {

static bool idle_policy(const task_struct* p) { return p->policy == POLICY_IDLE; }

// --- Charging, preemption, the tick -------------------------------------------------------

void fair_update_curr(run_queue* rq)
{
	fair_rq* q = &rq->fair;
	fair_entity* e = q->curr;
	if (!e)
		return;
	s64 delta = static_cast<s64>(rq->task_clock - e->run_start);
	if (delta <= 0)
		return;
	e->total_runtime += static_cast<u64>(delta);
	e->run_start = rq->task_clock;
	e->vtime += fair_calc_delta(static_cast<u64>(delta), e);
	bool renewed = fair_update_deadline(q, e);
	if (q->nr_entities == 1)
		return;
	if (renewed || (!fair_slice_protected(e) && !fair_entity_eligible(q, e))) {
		resched_running(rq);
		fair_clear_next(q, e);
	}
}

static void fair_update_curr_op(run_queue* rq) { fair_update_curr(rq); }

static void fair_wakeup_preempt(run_queue* rq, task_struct* p, int)
{
	task_struct* c = rq->current_task;
	fair_entity* se = &c->fair;
	fair_entity* pse = &p->fair;
	if (se == pse || task_thread_flag(c, TI_NEED_RESCHED))
		return;
	if (idle_policy(c) && !idle_policy(p)) {
		fair_cancel_protection(se);
		resched_running(rq);
		return;
	}
	if (idle_policy(c) != idle_policy(p) || p->policy != POLICY_NORMAL)
		return;
	fair_update_curr(rq);
	fair_rq* q = &rq->fair;
	// A shorter request that is due first, or a current task that has run
	// past its share, ends the slice protection.
	if (pse->slice < se->slice && fair_entity_eligible(q, pse) &&
	    (static_cast<s64>(pse->vdeadline - se->vdeadline) < 0 || !fair_entity_eligible(q, se)))
		fair_cancel_protection(se);
	if (fair_pick_earliest_eligible(q) == pse)
		resched_running(rq);
}

static void fair_task_tick(run_queue* rq, task_struct* c, int queued)
{
	fair_update_curr(rq);
	fair_update_load_avg(&rq->fair, &c->fair, UPDATE_TG);
	if (queued)
		resched_running(rq);
	fair_update_misfit(c, rq);
}

// --- Enqueue and dequeue ------------------------------------------------------------------

// A delayed entity woken before the pick reached it.
static void fair_requeue_delayed(run_queue* rq, fair_entity* e)
{
	fair_rq* q = &rq->fair;
	u64 avg = fair_rebase_vtime(q);
	e->lag = fair_entity_lag(avg, e);
	if (e->lag > 0) {
		// It is owed time again: place it afresh with zero lag.
		q->nr_entities--;
		if (e != q->curr)
			fair_tree_remove(q, e);
		e->lag = 0;
		fair_place_entity(q, e, 0);
		if (e != q->curr)
			fair_tree_insert(q, e);
		q->nr_entities++;
	}
	fair_update_load_avg(q, e, 0);
	e->delayed = 0;
	q->nr_runnable++;
	q->nr_delayed--;
}

static void fair_enqueue_task(run_queue* rq, task_struct* p, int flags)
{
	fair_rq* q = &rq->fair;
	fair_entity* e = &p->fair;
	u32 tasks_before = q->nr_tasks;

	if (!(e->delayed && (p->queue_state == TASK_MIGRATING || (flags & ENQUEUE_RESTORE))))
		fair_util_est_enqueue(q, p);
	if (flags & ENQUEUE_DELAYED) {
		fair_requeue_delayed(rq, e);
		return;
	}
	if (WARN_ON_ONCE(e->queued)) {
		// Only a delayed entity is still queued, and its wake-up carries
		// the delayed flag: nothing to count twice.
		if (e->delayed)
			fair_requeue_delayed(rq, e);
		return;
	}
	bool count_delayed = !(flags & ENQUEUE_WAKEUP) && e->delayed;
	bool is_curr = q->curr == e;
	if (is_curr)
		fair_place_entity(q, e, flags);
	fair_update_curr(rq);
	fair_update_load_avg(q, e, UPDATE_TG | DO_ATTACH);
	if (!is_curr)
		fair_place_entity(q, e, flags);
	fair_load_add(q, e);
	list_add(&e->task_link, &rq->fair_tasks);
	q->nr_entities++;
	if (idle_policy(p))
		q->nr_idle_entities++;
	if (flags & ENQUEUE_MIGRATED)
		e->run_start = 0;
	if (!is_curr)
		fair_tree_insert(q, e);
	e->queued = 1;

	if (!count_delayed)
		q->nr_runnable++;
	q->nr_tasks++;
	q->nr_delayed += count_delayed ? 1 : 0;
	if (idle_policy(p))
		q->nr_idle_tasks++;
	(void)tasks_before; // the fair server starts here once it exists
	rq->nr_queued++;
}

int fair_dequeue_entities(run_queue* rq, fair_entity* e, int flags)
{
	fair_rq* q = &rq->fair;
	task_struct* p = fair_task_of(e);
	bool was_idle_only = rq->nr_queued && rq->nr_queued == q->nr_idle_tasks;
	bool sleep = flags & DEQUEUE_SLEEP;
	bool completing = flags & DEQUEUE_DELAYED;
	// A delayed entity removed for another reason is not counted runnable.
	u32 c = (!sleep && !completing && e->delayed) ? 1 : 0;

	fair_update_curr(rq);
	fair_clear_next(q, e);

	if (!(flags & (DEQUEUE_SPECIAL | DEQUEUE_DELAYED)) && sleep && !fair_entity_eligible(q, e)) {
		// It keeps competing, ineligible, until picked or woken.
		fair_update_load_avg(q, e, 0);
		e->delayed = 1;
		q->nr_runnable--;
		q->nr_delayed++;
		return -1;
	}

	fair_update_load_avg(q, e, UPDATE_TG | (p->queue_state == TASK_MIGRATING ? DO_DETACH : 0));
	u64 avg = fair_rebase_vtime(q);
	e->lag = fair_entity_lag(avg, e);
	if (!sleep) {
		e->vdeadline -= e->vtime;
		e->deadline_is_relative = 1;
	}
	if (e != q->curr)
		fair_tree_remove(q, e);
	e->queued = 0;
	fair_load_sub(q, e);
	list_del_init(&e->task_link);
	q->nr_entities--;
	if (idle_policy(p))
		q->nr_idle_entities--;
	if (completing) {
		e->delayed = 0;
		q->nr_runnable++;
		q->nr_delayed--;
		if (e->lag > 0)
			e->lag = 0;
	}

	if (!c)
		q->nr_runnable--;
	q->nr_tasks--;
	q->nr_delayed -= c;
	if (idle_policy(p))
		q->nr_idle_tasks--;

	rq->nr_queued--;
	if (!was_idle_only && rq->nr_queued && rq->nr_queued == q->nr_idle_tasks)
		rq->next_balance = READ_ONCE(jiffies);

	if (completing) {
		// The blocking the core deferred ends here.
		if (p->contributes_to_load)
			rq->uninterruptible_count++;
		if (p->io_waiting)
			__atomic_fetch_add(&rq->iowait_count, 1, __ATOMIC_RELAXED);
		smp_store_release(&p->queue_state, TASK_NOT_QUEUED);
	}
	return 1;
}

static bool fair_dequeue_task(run_queue* rq, task_struct* p, int flags)
{
	if (!(p->fair.delayed && (p->queue_state == TASK_MIGRATING || (flags & DEQUEUE_SAVE))))
		fair_util_est_dequeue(&rq->fair, p);
	if (flags & DEQUEUE_SLEEP)
		fair_util_est_update(rq, p);
	return fair_dequeue_entities(rq, &p->fair, flags) != -1;
}

// --- The pick, set-next and put-prev ----------------------------------------------------------

static task_struct* fair_pick_task(run_queue* rq)
{
	fair_rq* q = &rq->fair;
	for (;;) {
		if (!q->nr_entities)
			return nullptr;
		if (q->curr && q->curr->queued)
			fair_update_curr(rq);
		fair_entity* e = q->next && fair_entity_eligible(q, q->next) ? q->next : fair_pick_earliest_eligible(q);
		if (e->delayed) {
			// It waited out its ineligibility asleep: now it leaves.
			(void)fair_dequeue_entities(rq, e, DEQUEUE_SLEEP | DEQUEUE_DELAYED);
			continue;
		}
		return fair_task_of(e);
	}
}

task_struct* fair_pick_next_task(run_queue* rq, task_struct* prev, void*)
{
	task_struct* p = fair_pick_task(rq);
	if (!p)
		return nullptr;
	WARN_ON_ONCE(rq->current_task != prev);
	prev->server = nullptr;
	p->server = rq->active_server;
	rq->active_server = nullptr;
	if (p != prev) {
		prev->sched_class->put_prev(rq, prev, p);
		p->sched_class->set_next(rq, p, true);
	}
	return p;
}

static task_struct* fair_pick_next_task_op(run_queue* rq, task_struct* prev)
{
	return fair_pick_next_task(rq, prev, nullptr);
}

static void fair_set_next_task(run_queue* rq, task_struct* p, bool first)
{
	fair_rq* q = &rq->fair;
	fair_entity* e = &p->fair;
	fair_clear_next(q, e);
	if (e->queued) {
		fair_tree_remove(q, e);
		fair_update_load_avg(q, e, UPDATE_TG);
		e->lag = static_cast<s64>(e->vdeadline); // slice protection
	}
	e->run_start = rq->task_clock;
	q->curr = e;
	e->runtime_at_pick = e->total_runtime;
	if (task_on_rq_queued(p))
		list_move(&e->task_link, &rq->fair_tasks);
	if (first)
		fair_update_misfit(p, rq);
}

static void fair_put_prev_task(run_queue* rq, task_struct* prev, task_struct*)
{
	fair_rq* q = &rq->fair;
	fair_entity* e = &prev->fair;
	if (e->queued) {
		fair_update_curr(rq);
		fair_tree_insert(q, e);
		fair_update_load_avg(q, e, 0);
	}
	q->curr = nullptr;
}

// --- Yield ------------------------------------------------------------------------------------

static void fair_yield_task(run_queue* rq)
{
	if (rq->nr_queued == 1)
		return;
	fair_rq* q = &rq->fair;
	fair_entity* e = &rq->current_task->fair;
	fair_clear_next(q, e);
	runq_update_clock(rq);
	fair_update_curr(rq);
	rq->clock_flags |= RQCF_REQ_SKIP;
	if (fair_entity_eligible(q, e)) {
		// Give up the rest of the request.
		e->vtime = e->vdeadline;
		(void)fair_update_deadline(q, e);
	}
}

static bool fair_yield_to_task(run_queue* rq, task_struct* p)
{
	if (!p->fair.queued)
		return false;
	if (!idle_policy(p))
		task_rq(p)->fair.next = &p->fair;
	fair_yield_task(rq);
	return true;
}

// --- Priorities and class changes -------------------------------------------------------------

static s64 scale_by_weights(s64 value, u64 w_old, u64 w_new)
{
	return fair_div_wide(static_cast<__int128>(value) * static_cast<s64>(w_old), static_cast<s64>(w_new));
}

static void fair_reweight_task(run_queue* rq, task_struct* p, const fair_weight* pair)
{
	fair_rq* q = &rq->fair;
	fair_entity* e = &p->fair;
	u64 w_old = fair_entity_weight(e);
	u64 w_new = fair_unscaled_weight(pair->weight);
	if (!w_new)
		w_new = 2;
	u64 avg = 0;
	bool is_curr = q->curr == e;

	if (e->queued) {
		fair_update_curr(rq);
		avg = fair_rebase_vtime(q);
		if (!is_curr)
			fair_tree_remove(q, e);
		fair_load_sub(q, e);
	}
	fair_load_contribution_sub(q, e);
	if (e->queued) {
		if (avg != e->vtime) {
			s64 lag = scale_by_weights(fair_entity_lag(avg, e), w_old, w_new);
			e->vtime = avg - static_cast<u64>(lag);
		}
		// The remaining request, in the new weight's virtual time.
		s64 request = scale_by_weights(static_cast<s64>(e->vdeadline - avg), w_old, w_new);
		e->vdeadline = avg + static_cast<u64>(request);
	} else {
		e->lag = scale_by_weights(e->lag, w_old, w_new);
	}
	e->load.weight = pair->weight;
	e->load.weight_inverse = 0;
	fair_load_contribution_reweight(q, e);
	if (e->queued) {
		fair_load_add(q, e);
		if (!is_curr)
			fair_tree_insert(q, e);
	}
	e->load.weight_inverse = pair->weight_inverse;
}

static void fair_prio_changed(run_queue* rq, task_struct* p, int old_prio)
{
	if (!task_on_rq_queued(p) || rq->fair.nr_entities <= 1)
		return;
	if (task_current(rq, p)) {
		if (p->effective_prio > old_prio)
			resched_running(rq);
		return;
	}
	check_wakeup_preempt(rq, p, 0);
}

static void fair_switched_from(run_queue* rq, task_struct* p)
{
	if (p->fair.track.stamp) {
		fair_update_load_avg(&rq->fair, &p->fair, 0);
		fair_detach_load(&rq->fair, &p->fair);
	}
}

static void fair_switched_to(run_queue* rq, task_struct* p)
{
	fair_update_load_avg(&rq->fair, &p->fair, 0);
	fair_attach_load(&rq->fair, &p->fair);
	fair_set_max_allowed_capacity(p);
	if (!task_on_rq_queued(p))
		return;
	if (task_current(rq, p))
		resched_running(rq);
	else
		check_wakeup_preempt(rq, p, 0);
}

static void fair_task_fork(task_struct* p) { fair_set_max_allowed_capacity(p); }

static void fair_task_dead(task_struct* p)
{
	if (p->fair.delayed) {
		unsigned long flags;
		run_queue* rq = task_runq_lock(p, &flags);
		if (p->fair.delayed) {
			runq_update_clock(rq);
			(void)fair_dequeue_entities(rq, &p->fair, DEQUEUE_SLEEP | DEQUEUE_DELAYED);
		}
		task_runq_unlock(rq, p, flags);
	}
	fair_remove_load(&p->fair, &task_rq(p)->fair);
}

static void fair_migrate_task_rq(task_struct* p, int)
{
	if (p->queue_state != TASK_MIGRATING)
		fair_remove_load(&p->fair, &task_rq(p)->fair);
	p->fair.track.stamp = 0;
}

static void fair_rq_online(run_queue*) { fair_update_base_slice(cpumask_weight(cpu_online_mask)); }
static void fair_rq_offline(run_queue*) { fair_update_base_slice(cpumask_weight(cpu_online_mask)); }

static unsigned int fair_rr_interval(run_queue* rq, task_struct* p)
{
	if (!rq->fair.load.weight)
		return 0;
	return static_cast<unsigned int>(p->fair.slice / FAIR_LAG_FLOOR_NS);
}

const scheduling_class fair_class = {
	.enqueue = fair_enqueue_task,
	.dequeue = fair_dequeue_task,
	.yield_current = fair_yield_task,
	.yield_to_task = fair_yield_to_task,
	.wakeup_preempt = fair_wakeup_preempt,
	.balance = nullptr,
	.pick = fair_pick_task,
	.pick_and_switch = fair_pick_next_task_op,
	.put_prev = fair_put_prev_task,
	.set_next = fair_set_next_task,
	.select_cpu = fair_select_task_rq,
	.migrate = fair_migrate_task_rq,
	.woken = nullptr,
	.set_affinity = set_affinity_common,
	.rq_online = fair_rq_online,
	.rq_offline = fair_rq_offline,
	.find_lock_target = nullptr,
	.tick = fair_task_tick,
	.fork = fair_task_fork,
	.dead = fair_task_dead,
	.switching_to = nullptr,
	.switched_from = fair_switched_from,
	.switched_to = fair_switched_to,
	.reweight = fair_reweight_task,
	.prio_changed = fair_prio_changed,
	.rr_interval = fair_rr_interval,
	.update_current = fair_update_curr_op,
	.order = SCHED_RANK_FAIR,
};

} // namespace tarvo
