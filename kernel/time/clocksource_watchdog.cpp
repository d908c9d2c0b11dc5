// The clocksource watchdog: every half second it compares each source that
// must be verified with a trusted one (the best source without the
// must-verify flag) and marks it unstable when the two disagree by more
// than their read uncertainties. Unstable sources lose their rating in a
// short-lived "kwatchdog" thread, which then selects again.
//
// The watchdog lock (interrupts saved) guards the watchdog list, the state
// below and the flags of watched sources; it nests inside the list mutex.
#include "clocksource_internal.h"

#include <tarvo/atomic.h>
#include <tarvo/bug.h>
#include <tarvo/container_of.h>
#include <tarvo/err.h>
#include <tarvo/cpumask.h>
#include <tarvo/log2.h>
#include <tarvo/moduleparam.h>
#include <tarvo/printk.h>
#include <tarvo/kthread.h>
#include <tarvo/smp.h>
#include <tarvo/tick.h>
#include <tarvo/timer.h>
#include <tarvo/workqueue.h>

namespace tarvo {

DEFINE_SPINLOCK(clocksource_watchdog_lock);

static LIST_HEAD(watchdog_list);
static clocksource* watchdog;
static timer_list watchdog_timer;
static bool watchdog_running;
static int watchdog_reset_pending; // atomic: requests to re-initialise every watched source
static s64 watchdog_max_interval;
static bool watchdog_recheck_queued; // atomic

// "clocksource.verify_n_cpus": CPUs checked by the per-CPU verification.
static int verify_n_cpus = 8;
module_param_named("clocksource.", verify_n_cpus, verify_n_cpus, int, 0644);

bool clocksource_is_watchdog(const clocksource* cs) { return cs == watchdog; }

static s64 cycles_to_nsec_safe(const clocksource* cs, u64 start, u64 end)
{
	u64 delta = (end - start) & cs->mask;
	// A counter that went back (or wrapped oddly) counts as no time.
	if (delta > cs->max_raw_delta)
		return 0;
	return static_cast<s64>((static_cast<unsigned __int128>(delta) * cs->mult) >> cs->shift);
}

static void clocksource_reset_watchdog_locked()
{
	for (list_links* pos = watchdog_list.next; pos != &watchdog_list; pos = pos->next)
		container_of(pos, clocksource, wd_list)->flags &= ~CLOCK_SOURCE_WATCHDOG;
}

void clocksource_watchdog_reset_request() { __atomic_add_fetch(&watchdog_reset_pending, 1, __ATOMIC_SEQ_CST); }

static void clocksource_watchdog_tick(timer_list* timer);

static void clocksource_start_watchdog_locked()
{
	if (watchdog_running || !watchdog || list_empty(&watchdog_list))
		return;
	timer_setup(&watchdog_timer, clocksource_watchdog_tick, 0);
	watchdog_timer.expires = jiffies + WATCHDOG_INTERVAL;
	add_timer_on(&watchdog_timer, static_cast<int>(cpumask_first(cpu_online_mask)));
	watchdog_running = true;
}

static void clocksource_stop_watchdog_locked()
{
	if (!watchdog_running || (watchdog && !list_empty(&watchdog_list)))
		return;
	timer_delete(&watchdog_timer);
	watchdog_running = false;
}

void clocksource_enqueue_watchdog(clocksource* cs)
{
	INIT_LIST_HEAD(&cs->wd_list);
	if (cs->flags & CLOCK_SOURCE_MUST_VERIFY) {
		list_add(&cs->wd_list, &watchdog_list);
		cs->flags &= ~CLOCK_SOURCE_WATCHDOG;
	} else if (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS) {
		// Nothing watches it: trusted as it is.
		cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
	}
}

void clocksource_dequeue_watchdog(clocksource* cs)
{
	SpinIrqSaveGuard guard(clocksource_watchdog_lock);
	if (cs != watchdog) {
		if (cs->flags & CLOCK_SOURCE_MUST_VERIFY)
			list_del_init(&cs->wd_list);
		clocksource_stop_watchdog_locked();
	}
}

void clocksource_select_watchdog(bool fallback)
{
	SpinIrqSaveGuard guard(clocksource_watchdog_lock);
	clocksource* old_wd = watchdog;
	if (fallback)
		watchdog = nullptr;
	for (list_links* pos = clocksource_list.next; pos != &clocksource_list; pos = pos->next) {
		clocksource* cs = container_of(pos, clocksource, list);
		if (cs->flags & CLOCK_SOURCE_MUST_VERIFY)
			continue;
		if (fallback && cs == old_wd)
			continue;
		if (!watchdog || cs->rating > watchdog->rating)
			watchdog = cs;
	}
	if (!watchdog)
		watchdog = old_wd;
	if (watchdog != old_wd)
		clocksource_reset_watchdog_locked();
	clocksource_start_watchdog_locked();
}

static void clocksource_queue_recheck()
{
	__atomic_store_n(&watchdog_recheck_queued, true, __ATOMIC_RELEASE);
}

void clocksource_set_unstable(clocksource* cs, s64 delta)
{
	cs->flags &= ~(CLOCK_SOURCE_VALID_FOR_HRES | CLOCK_SOURCE_WATCHDOG);
	cs->flags |= CLOCK_SOURCE_UNSTABLE;
	// Not (or no longer) registered: only its rating goes.
	if (list_empty(&cs->list) || !cs->list.next) {
		cs->rating = 0;
		return;
	}
	if (cs->mark_unstable)
		cs->mark_unstable(cs);
	if (clocksource_finished_booting)
		clocksource_queue_recheck();
}

void clocksource_flag_unstable(clocksource* cs)
{
	SpinIrqSaveGuard guard(clocksource_watchdog_lock);
	if (!(cs->flags & CLOCK_SOURCE_UNSTABLE)) {
		if (cs->list.next && !list_empty(&cs->list) && (!cs->wd_list.next || list_empty(&cs->wd_list))) {
			list_add(&cs->wd_list, &watchdog_list);
		}
		clocksource_set_unstable(cs, 0);
	}
}

enum class wd_read_status { success, unstable, skip };

static wd_read_status clocksource_watchdog_read_pair(clocksource* cs, u64* csnow, u64* wdnow)
{
	unsigned int max_retries = ilog2(num_online_cpus() ? num_online_cpus() : 1) / 2 + 1;
	s64 wd_delay = 0, wd_seq_delay = 0;
	int cpu = static_cast<int>(raw_smp_processor_id());
	const s64 wd_margin = watchdog->uncertainty_margin;
	for (unsigned int nretries = 0; nretries <= max_retries; nretries++) {
		unsigned long flags = arch_local_irq_save();
		*wdnow = watchdog->read(watchdog);
		*csnow = cs->read(cs);
		u64 wd_end = watchdog->read(watchdog);
		u64 wd_end2 = watchdog->read(watchdog);
		arch_local_irq_restore(flags);

		wd_delay = cycles_to_nsec_safe(watchdog, *wdnow, wd_end);
		if (wd_delay <= 2 * wd_margin + cs->uncertainty_margin) {
			if (nretries > 1 && nretries >= max_retries)
				pr_warn("clocksource: timekeeping watchdog on CPU%d: %s retried %d times before success\n", cpu,
					watchdog->name, nretries);
			return wd_read_status::success;
		}
		// A slow read back-to-back too: the machine is too busy to judge.
		wd_seq_delay = cycles_to_nsec_safe(watchdog, wd_end, wd_end2);
		if (wd_seq_delay > 2 * wd_margin) {
			pr_info("clocksource: timekeeping watchdog on CPU%d: %s wd-wd read-back delay of %lldns\n", cpu,
				watchdog->name, static_cast<long long>(wd_seq_delay));
			pr_info("clocksource: wd-%s-wd read-back delay of %lldns, clock-skew test skipped!\n", cs->name,
				static_cast<long long>(wd_delay));
			return wd_read_status::skip;
		}
	}
	pr_warn("clocksource: timekeeping watchdog on CPU%d: wd-%s-wd excessive read-back delay of %lldns vs. limit of %ldns, wd-wd read-back delay only %lldns, attempt %d, marking %s unstable\n",
		cpu, cs->name, static_cast<long long>(wd_delay), static_cast<long>(WATCHDOG_MAX_SKEW),
		static_cast<long long>(wd_seq_delay), static_cast<int>(max_retries), cs->name);
	return wd_read_status::unstable;
}

static void clocksource_report_skew(clocksource* cs, u64 csnow, u64 wdnow, u64 cslast, u64 wdlast, s64 cs_nsec,
				    s64 wd_nsec)
{
	pr_warn("clocksource: timekeeping watchdog on CPU%d: Marking clocksource '%s' as unstable because the skew is too large:\n",
		static_cast<int>(raw_smp_processor_id()), cs->name);
	pr_warn("clocksource:                       '%s' wd_nsec: %lld wd_now: %llx wd_last: %llx mask: %llx\n",
		watchdog->name, static_cast<long long>(wd_nsec), static_cast<unsigned long long>(wdnow),
		static_cast<unsigned long long>(wdlast), static_cast<unsigned long long>(watchdog->mask));
	pr_warn("clocksource:                       '%s' cs_nsec: %lld cs_now: %llx cs_last: %llx mask: %llx\n",
		cs->name, static_cast<long long>(cs_nsec), static_cast<unsigned long long>(csnow),
		static_cast<unsigned long long>(cslast), static_cast<unsigned long long>(cs->mask));
	s64 skew = cs_nsec - wd_nsec;
	pr_warn("clocksource:                       Clocksource '%s' skewed %lld ns (%lld ms) over watchdog '%s' interval of %lld ns (%lld ms)\n",
		cs->name, static_cast<long long>(skew), static_cast<long long>(skew / NSEC_PER_MSEC), watchdog->name,
		static_cast<long long>(wd_nsec), static_cast<long long>(wd_nsec / NSEC_PER_MSEC));
	if (curr_clocksource == cs)
		pr_warn("clocksource:                       '%s' is current clocksource.\n", cs->name);
	else if (curr_clocksource)
		pr_warn("clocksource:                       '%s' (not '%s') is current clocksource.\n",
			curr_clocksource->name, cs->name);
	else
		pr_warn("clocksource:                       No current clocksource.\n");
}

static void clocksource_watchdog_recheck_run();

static void clocksource_watchdog_tick(timer_list* timer)
{
	unsigned long extra_wait = 0;
	{
		SpinIrqSaveGuard guard(clocksource_watchdog_lock);
		if (!watchdog_running)
			return;
		int reset_pending = __atomic_load_n(&watchdog_reset_pending, __ATOMIC_SEQ_CST);

		for (list_links* pos = watchdog_list.next; pos != &watchdog_list; pos = pos->next) {
			clocksource* cs = container_of(pos, clocksource, wd_list);
			if (cs->flags & CLOCK_SOURCE_UNSTABLE) {
				if (clocksource_finished_booting)
					clocksource_queue_recheck();
				continue;
			}

			u64 csnow, wdnow;
			wd_read_status status = clocksource_watchdog_read_pair(cs, &csnow, &wdnow);
			if (status == wd_read_status::unstable) {
				clocksource_set_unstable(cs, 0);
				continue;
			}
			if (status == wd_read_status::skip) {
				clocksource_reset_watchdog_locked();
				extra_wait = WATCHDOG_UNRELIABLE_PAUSE;
				break;
			}

			if (!(cs->flags & CLOCK_SOURCE_WATCHDOG) || __atomic_load_n(&watchdog_reset_pending, __ATOMIC_SEQ_CST)) {
				cs->flags |= CLOCK_SOURCE_WATCHDOG;
				cs->wd_last = wdnow;
				cs->cs_last = csnow;
				continue;
			}

			s64 wd_nsec = cycles_to_nsec_safe(watchdog, cs->wd_last, wdnow);
			s64 cs_nsec = cycles_to_nsec_safe(cs, cs->cs_last, csnow);
			u64 wdlast = cs->wd_last, cslast = cs->cs_last;
			cs->cs_last = csnow;
			cs->wd_last = wdnow;
			if (__atomic_load_n(&watchdog_reset_pending, __ATOMIC_SEQ_CST))
				continue;

			// Too long an interval to compare: measure the next one from now.
			s64 interval = cs_nsec > wd_nsec ? cs_nsec : wd_nsec;
			if (interval > WATCHDOG_INTERVAL_MAX_NS) {
				if (clocksource_finished_booting && interval > 2 * watchdog_max_interval) {
					watchdog_max_interval = interval;
					pr_warn("clocksource: Long readout interval, skipping watchdog check: cs_nsec: %lld wd_nsec: %lld\n",
						static_cast<long long>(cs_nsec), static_cast<long long>(wd_nsec));
				}
				watchdog_timer.expires = jiffies;
				continue;
			}

			s64 md = static_cast<s64>(cs->uncertainty_margin) + watchdog->uncertainty_margin;
			s64 skew = cs_nsec - wd_nsec;
			if (skew > md || -skew > md) {
				clocksource_report_skew(cs, csnow, wdnow, cslast, wdlast, cs_nsec, wd_nsec);
				clocksource_set_unstable(cs, skew);
				continue;
			}

			if (cs == curr_clocksource && cs->tick_stable)
				cs->tick_stable(cs);

			if (!(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES) && (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS) &&
			    (watchdog->flags & CLOCK_SOURCE_IS_CONTINUOUS)) {
				cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
				if (!clocksource_finished_booting)
					continue;
				if (cs != curr_clocksource) {
					cs->flags |= CLOCK_SOURCE_RESELECT;
					clocksource_queue_recheck();
				} else {
					tick_clock_changed();
				}
			}
		}

		if (reset_pending)
			__atomic_sub_fetch(&watchdog_reset_pending, 1, __ATOMIC_SEQ_CST);

		// The CPUs take turns.
		if (!timer_pending(&watchdog_timer)) {
			unsigned int next_cpu = cpumask_next(static_cast<int>(raw_smp_processor_id()), cpu_online_mask);
			if (next_cpu >= nr_cpu_ids)
				next_cpu = cpumask_first(cpu_online_mask);
			watchdog_timer.expires += WATCHDOG_INTERVAL + extra_wait;
			add_timer_on(&watchdog_timer, static_cast<int>(next_cpu));
		}
	}
	if (__atomic_load_n(&watchdog_recheck_queued, __ATOMIC_ACQUIRE))
		clocksource_watchdog_recheck_run();
}

bool clocksource_watchdog_recheck()
{
	bool select = false;
	if (curr_clocksource && (curr_clocksource->flags & CLOCK_SOURCE_UNSTABLE) &&
	    (curr_clocksource->flags & CLOCK_SOURCE_VERIFY_PERCPU))
		clocksource_verify_percpu(curr_clocksource);

	SpinIrqSaveGuard guard(clocksource_watchdog_lock);
	list_links* pos = watchdog_list.next;
	while (pos != &watchdog_list) {
		clocksource* cs = container_of(pos, clocksource, wd_list);
		pos = pos->next;
		if (cs->flags & CLOCK_SOURCE_UNSTABLE) {
			list_del_init(&cs->wd_list);
			__clocksource_change_rating(cs, 0);
			select = true;
		}
		if (cs->flags & CLOCK_SOURCE_RESELECT) {
			cs->flags &= ~CLOCK_SOURCE_RESELECT;
			select = true;
		}
	}
	clocksource_stop_watchdog_locked();
	return select;
}

static int clocksource_watchdog_kthread(void* data)
{
	MutexGuard guard(clocksource_list_mutex);
	if (clocksource_watchdog_recheck())
		clocksource_select();
	return 0;
}

// The thread is made from a work item, since creating one sleeps.
static void clocksource_watchdog_thread_start(work_item*)
{
	if (!__atomic_exchange_n(&watchdog_recheck_queued, false, __ATOMIC_ACQ_REL))
		return;
	task_struct* t = kthread_create(clocksource_watchdog_kthread, nullptr, "kwatchdog");
	if (IS_ERR_OR_NULL(t)) {
		__atomic_store_n(&watchdog_recheck_queued, true, __ATOMIC_RELEASE);
		return;
	}
	(void)wake_up_process(t);
}

static DECLARE_WORK(watchdog_thread_work, clocksource_watchdog_thread_start);

// The re-check runs in the "kwatchdog" thread. Before the workqueues exist
// it runs here, in the watchdog timer's softirq, when the list mutex is
// free at once (else at the next tick of the watchdog).
static void clocksource_watchdog_recheck_run()
{
	if (system_wq) {
		(void)schedule_work(&watchdog_thread_work);
		return;
	}
	if (!mutex_trylock(&clocksource_list_mutex))
		return;
	__atomic_store_n(&watchdog_recheck_queued, false, __ATOMIC_RELEASE);
	if (clocksource_watchdog_recheck())
		clocksource_select();
	mutex_unlock(&clocksource_list_mutex);
}

struct verify_sample {
	clocksource* cs;
	u64 value;
};

static void clocksource_verify_read(void* data)
{
	verify_sample* s = static_cast<verify_sample*>(data);
	s->value = s->cs->read(s->cs);
}

void clocksource_verify_percpu(clocksource* cs)
{
	if (verify_n_cpus == 0)
		return;
	int self = static_cast<int>(raw_smp_processor_id());
	cpumask chosen, ahead, behind;
	cpumask_clear(&chosen);
	cpumask_clear(&ahead);
	cpumask_clear(&behind);
	unsigned int online = num_online_cpus();
	unsigned int cpu;
	if (verify_n_cpus < 0 || static_cast<unsigned int>(verify_n_cpus) >= online - 1) {
		for_each_cpu(cpu, cpu_online_mask)
			cpumask_set_cpu(cpu, &chosen);
	} else {
		int n = 0;
		for_each_cpu(cpu, cpu_online_mask) {
			if (static_cast<int>(cpu) == self)
				continue;
			cpumask_set_cpu(cpu, &chosen);
			if (++n >= verify_n_cpus)
				break;
		}
	}
	cpumask_clear_cpu(static_cast<unsigned int>(self), &chosen);
	if (cpumask_empty(&chosen)) {
		pr_warn("clocksource: Not enough CPUs to check clocksource '%s'.\n", cs->name);
		return;
	}
	pr_info("clocksource: Checking clocksource %s synchronization from CPU %d to CPUs %*pbl.\n", cs->name, self,
		static_cast<int>(nr_cpu_ids), cpumask_bits(&chosen));
	s64 cs_nsec_min = 0x7fffffffffffffffLL, cs_nsec_max = 0;
	for_each_cpu(cpu, &chosen) {
		verify_sample mid{ cs, 0 };
		u64 begin = cs->read(cs);
		(void)smp_call_function_single(static_cast<int>(cpu), clocksource_verify_read, &mid, 1);
		u64 end = cs->read(cs);
		if (static_cast<s64>((mid.value - begin) & cs->mask) < 0)
			cpumask_set_cpu(cpu, &behind);
		if (static_cast<s64>((end - mid.value) & cs->mask) < 0)
			cpumask_set_cpu(cpu, &ahead);
		s64 delta = static_cast<s64>(((end - begin) & cs->mask) * cs->mult >> cs->shift);
		if (delta < cs_nsec_min)
			cs_nsec_min = delta;
		if (delta > cs_nsec_max)
			cs_nsec_max = delta;
	}
	if (!cpumask_empty(&ahead))
		pr_warn("clocksource:         CPUs %*pbl ahead of CPU %d for clocksource %s.\n",
			static_cast<int>(nr_cpu_ids), cpumask_bits(&ahead), self, cs->name);
	if (!cpumask_empty(&behind))
		pr_warn("clocksource:         CPUs %*pbl behind CPU %d for clocksource %s.\n",
			static_cast<int>(nr_cpu_ids), cpumask_bits(&behind), self, cs->name);
	if (!cpumask_empty(&ahead) || !cpumask_empty(&behind))
		pr_warn("clocksource:         CPU %d check durations %lldns - %lldns for clocksource %s.\n", self,
			static_cast<long long>(cs_nsec_min), static_cast<long long>(cs_nsec_max), cs->name);
}

} // namespace tarvo
