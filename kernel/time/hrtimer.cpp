// High-resolution timers: per-CPU, per-clock trees of timers ordered by
// expiry; the clock-event device is programmed for the earliest. Hard
// timers expire in the device's interrupt (or, before a CPU switches to
// high-resolution mode, from its tick); soft ones in the "HRTIMER"
// softirq.
//
// Lock rules: a CPU record's lock (interrupts off) guards the record, its
// queues and every timer in them. A timer moving between CPUs points at the
// migration placeholder while no lock covers it, and lockers spin. Two
// records are locked together only while moving a timer (the old released
// first) and when a CPU dies (the dying CPU's first).
#include "tick_internal.h"
#include "timekeeping_internal.h"

#include <tarvo/bug.h>
#include <tarvo/container_of.h>
#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/hardirq.h>
#include <tarvo/hrtimer.h>
#include <tarvo/init.h>
#include <tarvo/jiffies.h>
#include <tarvo/interrupt.h>
#include <tarvo/irqflags.h>
#include <tarvo/kstrtox.h>
#include <tarvo/preempt.h>
#include <tarvo/printk.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/workqueue.h>
#include <tarvo/sched_isolation.h>
#include <tarvo/seams/sched.h>
#include <tarvo/cpuhotplug.h>
#include <tarvo/smp.h>
#include <tarvo/string.h>
#include <tarvo/timekeeping.h>

namespace tarvo {

unsigned int hrtimer_resolution = TICK_NSEC;

static hrtimer_percpu hrtimer_bases[NR_CPUS];
// Where a moving timer's base points while it belongs to no CPU.
static hrtimer_percpu migration_cpu_base;
static hrtimer_clock_queue* const migration_base = &migration_cpu_base.clock_base[0];

static bool hrtimer_hres_enabled = true;

// The slack a sleeper's timer gets: the default of a task.
constexpr u64 DEFAULT_TIMER_SLACK_NS = 50000;

static hrtimer_percpu* this_cpu_base() { return &hrtimer_bases[smp_processor_id()]; }

static bool cpu_flag(const hrtimer_percpu* b, unsigned int flag) { return b->flags & flag; }
static void cpu_flag_set(hrtimer_percpu* b, unsigned int flag) { b->flags |= flag; }
static void cpu_flag_clear(hrtimer_percpu* b, unsigned int flag) { b->flags &= ~flag; }

static hrtimer* timer_of(timerqueue_node* node) { return container_of(node, hrtimer, node); }

bool hrtimer_hres_active() { return cpu_flag(this_cpu_base(), HRTIMER_CPU_HRES_ACTIVE); }

static unsigned int hrtimer_clockid_to_base(clockid_t clock_id)
{
	switch (clock_id) {
	case CLOCK_REALTIME:
		return HRTIMER_BASE_REALTIME;
	case CLOCK_BOOTTIME:
		return HRTIMER_BASE_BOOTTIME;
	case CLOCK_TAI:
		return HRTIMER_BASE_TAI;
	default:
		return HRTIMER_BASE_MONOTONIC;
	}
}

static bool hrtimer_clockid_valid(clockid_t clock_id)
{
	return clock_id == CLOCK_REALTIME || clock_id == CLOCK_MONOTONIC || clock_id == CLOCK_BOOTTIME ||
	       clock_id == CLOCK_TAI;
}

void hrtimer_init(hrtimer* timer, clockid_t clock_id, hrtimer_mode mode)
{
	memset(timer, 0, sizeof(*timer));
	if (!hrtimer_clockid_valid(clock_id)) {
		WARN(1, "Invalid clockid %d. Using MONOTONIC\n", clock_id);
		clock_id = CLOCK_MONOTONIC;
	}
	// A relative real-time timer must not move when the wall clock is set.
	if (clock_id == CLOCK_REALTIME && (mode & HRTIMER_MODE_REL))
		clock_id = CLOCK_MONOTONIC;
	bool soft = mode & HRTIMER_MODE_SOFT;
	unsigned int index = hrtimer_clockid_to_base(clock_id) + (soft ? static_cast<unsigned int>(HRTIMER_BASE_MONOTONIC_SOFT) : 0U);
	timer->is_soft = soft;
	timer->is_hard = (mode & HRTIMER_MODE_HARD) != 0;
	timer->base = &this_cpu_base()->clock_base[index];
	timerqueue_init(&timer->node);
}

static hrtimer_restart hrtimer_wait_wake(hrtimer* timer)
{
	hrtimer_wait_record* t = container_of(timer, hrtimer_wait_record, timer);
	task_struct* task = t->task;
	t->task = nullptr;
	if (task)
		(void)wake_up_process(task);
	return HRTIMER_NORESTART;
}

void hrtimer_init_sleeper(hrtimer_wait_record* sl, clockid_t clock_id, hrtimer_mode mode)
{
	hrtimer_init(&sl->timer, clock_id, mode);
	sl->timer.function = hrtimer_wait_wake;
	sl->task = get_current();
}

static hrtimer_clock_queue* hrtimer_lock_base(const hrtimer* timer, unsigned long* flags)
{
	for (;;) {
		hrtimer_clock_queue* base = READ_ONCE(timer->base);
		if (base != migration_base) {
			spin_lock_irqsave(&base->cpu_base->lock, *flags);
			if (base == timer->base)
				return base;
			spin_unlock_irqrestore(&base->cpu_base->lock, *flags);
		}
		cpu_relax();
	}
}

// A queue's first timer and its expiry in monotonic time; null when empty.
static hrtimer* hrtimer_queue_first(hrtimer_clock_queue* base, ktime_t* expires)
{
	timerqueue_node* next = timerqueue_getnext(&base->active);
	if (!next)
		return nullptr;
	hrtimer* timer = timer_of(next);
	*expires = timer->node.expires - base->offset;
	return timer;
}

// The earliest (expires - offset) of the queues in `active`, and its timer.
static ktime_t hrtimer_earliest(hrtimer_percpu* cpu_base, unsigned int active, hrtimer** which)
{
	ktime_t earliest = KTIME_MAX;
	*which = nullptr;
	for (unsigned int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		ktime_t expires;
		hrtimer* timer = (active & (1U << i)) ? hrtimer_queue_first(&cpu_base->clock_base[i], &expires) : nullptr;
		if (timer && expires < earliest) {
			earliest = expires;
			*which = timer;
		}
	}
	return earliest;
}

static ktime_t hrtimer_next_event(hrtimer_percpu* cpu_base)
{
	ktime_t soft = KTIME_MAX;
	hrtimer* soft_timer = nullptr;
	if (!cpu_flag(cpu_base, HRTIMER_CPU_SOFTIRQ_ACTIVATED)) {
		soft = hrtimer_earliest(cpu_base, cpu_base->active_bases & HRTIMER_ACTIVE_SOFT, &soft_timer);
		cpu_base->softirq_next_timer = soft_timer;
		cpu_base->softirq_expires_next = soft;
	}
	hrtimer* hard_timer;
	ktime_t hard = hrtimer_earliest(cpu_base, cpu_base->active_bases & HRTIMER_ACTIVE_HARD, &hard_timer);
	cpu_base->next_timer = hard_timer;
	ktime_t next = hard;
	if (soft < hard) {
		cpu_base->next_timer = soft_timer;
		next = soft;
	}
	return next < 0 ? 0 : next;
}

static void hrtimer_program_device(hrtimer_percpu* cpu_base, ktime_t expires_next)
{
	if (!cpu_flag(cpu_base, HRTIMER_CPU_HRES_ACTIVE) || cpu_flag(cpu_base, HRTIMER_CPU_HANG_DETECTED))
		return;
	(void)tick_program_next(expires_next, true);
}

// Recomputes the next event of a CPU and programs its device.
static void hrtimer_reprogram_cpu(hrtimer_percpu* cpu_base, bool skip_equal)
{
	ktime_t expires_next = hrtimer_next_event(cpu_base);
	if (skip_equal && expires_next == cpu_base->expires_next)
		return;
	cpu_base->expires_next = expires_next;
	hrtimer_program_device(cpu_base, expires_next);
}

// Programs the current CPU's device for a timer that became the earliest.
static void hrtimer_reprogram_for(hrtimer* timer, bool reprogram)
{
	hrtimer_percpu* cpu_base = this_cpu_base();
	hrtimer_clock_queue* base = timer->base;
	ktime_t expires = timer->node.expires - base->offset;
	WARN_ON_ONCE(timer->node.expires < 0);
	if (expires < 0)
		expires = 0;

	if (timer->is_soft) {
		hrtimer_percpu* timer_cpu_base = base->cpu_base;
		if (cpu_flag(timer_cpu_base, HRTIMER_CPU_SOFTIRQ_ACTIVATED))
			return;
		if (expires >= timer_cpu_base->softirq_expires_next)
			return;
		timer_cpu_base->softirq_next_timer = timer;
		timer_cpu_base->softirq_expires_next = expires;
		if (expires >= timer_cpu_base->expires_next || !reprogram)
			return;
	}
	// Another CPU's device cannot be programmed from here.
	if (base->cpu_base != cpu_base)
		return;
	if (expires >= cpu_base->expires_next)
		return;
	// The expiry interrupt reprograms when it is done.
	if (cpu_flag(cpu_base, HRTIMER_CPU_IN_HRTIRQ))
		return;
	cpu_base->next_timer = timer;
	cpu_base->expires_next = expires;
	hrtimer_program_device(cpu_base, expires);
}

static bool hrtimer_enqueue(hrtimer* timer, hrtimer_clock_queue* base)
{
	WARN_ON_ONCE(!cpu_flag(base->cpu_base, HRTIMER_CPU_ONLINE));
	base->cpu_base->active_bases |= 1U << base->index;
	WRITE_ONCE(timer->state, HRTIMER_STATE_ENQUEUED);
	return timerqueue_add(&base->active, &timer->node);
}

static void hrtimer_dequeue(hrtimer* timer, hrtimer_clock_queue* base, u8 newstate, bool reprogram)
{
	hrtimer_percpu* cpu_base = base->cpu_base;
	u8 state = timer->state;
	WRITE_ONCE(timer->state, newstate);
	if (!(state & HRTIMER_STATE_ENQUEUED))
		return;
	if (!timerqueue_del(&base->active, &timer->node))
		cpu_base->active_bases &= ~(1U << base->index);
	if (reprogram && timer == cpu_base->next_timer)
		hrtimer_reprogram_cpu(cpu_base, true);
}

static bool hrtimer_remove(hrtimer* timer, hrtimer_clock_queue* base, bool restart, bool keep_local)
{
	u8 state = timer->state;
	if (!(state & HRTIMER_STATE_ENQUEUED))
		return false;
	bool reprogram = base->cpu_base == this_cpu_base() && !keep_local;
	if (!restart)
		state = HRTIMER_STATE_INACTIVE;
	hrtimer_dequeue(timer, base, state, reprogram);
	return true;
}

bool hrtimer_callback_running(const hrtimer* timer) { return READ_ONCE(timer->base->running) == timer; }

// A target on another CPU is unsuitable when the timer would expire before
// that CPU's next event: its device cannot be programmed from here.
static bool hrtimer_target_too_late(const hrtimer* timer, const hrtimer_clock_queue* new_base)
{
	ktime_t expires = timer->node.expires - new_base->offset;
	return expires < new_base->cpu_base->expires_next;
}

static hrtimer_percpu* hrtimer_target_cpu_base()
{
	hrtimer_percpu* here = this_cpu_base();
	if (cpu_flag(here, HRTIMER_CPU_ONLINE))
		return here;
	const cpumask* hk = housekeeping_cpumask(HK_TYPE_TIMER);
	unsigned int cpu;
	for_each_cpu(cpu, cpu_online_mask)
		if (cpumask_test_cpu(cpu, hk))
			return &hrtimer_bases[cpu];
	return here;
}

// Moves the timer's queue to the target CPU's (its record locked on return).
static hrtimer_clock_queue* hrtimer_switch_base(hrtimer* timer, hrtimer_clock_queue* base)
{
	hrtimer_percpu* this_base = this_cpu_base();
	hrtimer_percpu* new_cpu_base = hrtimer_target_cpu_base();
	for (;;) {
		hrtimer_clock_queue* new_base = &new_cpu_base->clock_base[base->index];
		if (base == new_base) {
			if (new_cpu_base != this_base && cpu_flag(this_base, HRTIMER_CPU_ONLINE) &&
			    hrtimer_target_too_late(timer, new_base)) {
				new_cpu_base = this_base;
				continue;
			}
			return base;
		}
		// A running callback keeps its queue, so a waiting cancel finds it.
		if (hrtimer_callback_running(timer))
			return base;
		WRITE_ONCE(timer->base, migration_base);
		spin_unlock(&base->cpu_base->lock);
		spin_lock(&new_base->cpu_base->lock);
		if (new_cpu_base != this_base && cpu_flag(this_base, HRTIMER_CPU_ONLINE) &&
		    hrtimer_target_too_late(timer, new_base)) {
			spin_unlock(&new_base->cpu_base->lock);
			spin_lock(&base->cpu_base->lock);
			WRITE_ONCE(timer->base, base);
			new_cpu_base = this_base;
			continue;
		}
		WRITE_ONCE(timer->base, new_base);
		return new_base;
	}
}

static void hrtimer_retrigger_locked(hrtimer_percpu* cpu_base);

void hrtimer_start_range_ns(hrtimer* timer, ktime_t tim, u64 delta_ns, hrtimer_mode mode)
{
	WARN_ON_ONCE(!timer->function);
	WARN_ON_ONCE(!(mode & HRTIMER_MODE_SOFT) != !timer->is_soft);

	unsigned long flags;
	hrtimer_clock_queue* base = hrtimer_lock_base(timer, &flags);
	hrtimer_percpu* this_base = this_cpu_base();

	// The timer is this CPU's next event: re-queue it here and reprogram
	// once, rather than twice.
	bool keep_local = base->cpu_base == this_base && this_base->next_timer == timer &&
			  cpu_flag(this_base, HRTIMER_CPU_ONLINE);
	(void)hrtimer_remove(timer, base, true, keep_local);

	if (mode & HRTIMER_MODE_REL)
		tim = ktime_add_safe(tim, base->get_time());
	hrtimer_set_expires_range_ns(timer, tim, delta_ns);

	hrtimer_clock_queue* new_base = keep_local ? base : hrtimer_switch_base(timer, base);
	bool first = hrtimer_enqueue(timer, new_base);
	hrtimer_percpu* new_cpu_base = new_base->cpu_base;

	if (!cpu_flag(new_cpu_base, HRTIMER_CPU_IN_HRTIRQ)) {
		if (keep_local) {
			hrtimer_reprogram_cpu(new_cpu_base, true);
		} else if (cpu_flag(this_base, HRTIMER_CPU_ONLINE)) {
			if (first)
				hrtimer_reprogram_for(timer, true);
		} else if (first) {
			// An offline CPU started a timer on another: that CPU must
			// reprogram itself.
			spin_unlock(&new_cpu_base->lock);
			(void)smp_call_function_single(static_cast<int>(new_cpu_base->cpu),
						       [](void* arg) {
							       hrtimer_percpu* cb = static_cast<hrtimer_percpu*>(arg);
							       unsigned long f;
							       spin_lock_irqsave(&cb->lock, f);
							       hrtimer_retrigger_locked(cb);
							       spin_unlock_irqrestore(&cb->lock, f);
						       },
						       new_cpu_base, 0);
			spin_lock(&new_cpu_base->lock);
		}
	}
	spin_unlock_irqrestore(&new_cpu_base->lock, flags);
}

void hrtimer_sleeper_start_expires(hrtimer_wait_record* sl, hrtimer_mode mode)
{
	hrtimer_start_range_ns(&sl->timer, sl->timer._softexpires,
			       static_cast<u64>(sl->timer.node.expires - sl->timer._softexpires), mode);
}

u64 hrtimer_forward(hrtimer* timer, ktime_t now, ktime_t interval)
{
	ktime_t delta = now - timer->node.expires;
	if (delta < 0)
		return 0;
	if (WARN_ON(timer->state & HRTIMER_STATE_ENQUEUED))
		return 0;
	if (interval < static_cast<ktime_t>(hrtimer_resolution))
		interval = hrtimer_resolution;
	u64 orun = 1;
	if (delta >= interval) {
		orun = static_cast<u64>(delta / interval);
		hrtimer_add_expires_ns(timer, static_cast<u64>(interval) * orun);
		if (timer->node.expires > now)
			return orun;
		orun++;
	}
	hrtimer_add_expires_ns(timer, static_cast<u64>(interval));
	return orun;
}

u64 hrtimer_forward_now(hrtimer* timer, ktime_t interval)
{
	return hrtimer_forward(timer, timer->base->get_time(), interval);
}

bool hrtimer_active(const hrtimer* timer)
{
	for (;;) {
		hrtimer_clock_queue* base = READ_ONCE(timer->base);
		unsigned int seq = read_seqcount_begin(&base->seq);
		if (READ_ONCE(timer->state) != HRTIMER_STATE_INACTIVE || READ_ONCE(base->running) == timer)
			return true;
		if (!read_seqcount_retry(&base->seq, seq) &&
		    base == READ_ONCE(timer->base))
			return false;
	}
}

int hrtimer_try_to_cancel(hrtimer* timer)
{
	if (!hrtimer_active(timer))
		return 0;
	unsigned long flags;
	hrtimer_clock_queue* base = hrtimer_lock_base(timer, &flags);
	int ret = -1;
	if (!hrtimer_callback_running(timer))
		ret = hrtimer_remove(timer, base, false, false) ? 1 : 0;
	spin_unlock_irqrestore(&base->cpu_base->lock, flags);
	return ret;
}

int hrtimer_cancel(hrtimer* timer)
{
	int ret;
	while ((ret = hrtimer_try_to_cancel(timer)) < 0)
		cpu_relax();
	return ret;
}

ktime_t __hrtimer_get_remaining(const hrtimer* timer, bool adjust)
{
	unsigned long flags;
	hrtimer_clock_queue* base = hrtimer_lock_base(timer, &flags);
	ktime_t rem = timer->node.expires - base->get_time();
	spin_unlock_irqrestore(&base->cpu_base->lock, flags);
	return rem;
}

// Monotonic now, with the wall, boot and TAI offsets refreshed when the
// clock was set since the last look.
static ktime_t hrtimer_refresh_offsets(hrtimer_percpu* cpu_base)
{
	ktime_t* offs_real = &cpu_base->clock_base[HRTIMER_BASE_REALTIME].offset;
	ktime_t* offs_boot = &cpu_base->clock_base[HRTIMER_BASE_BOOTTIME].offset;
	ktime_t* offs_tai = &cpu_base->clock_base[HRTIMER_BASE_TAI].offset;
	ktime_t now = tk_get_update_offsets(&cpu_base->clock_was_set_seq, offs_real, offs_boot, offs_tai);
	cpu_base->clock_base[HRTIMER_BASE_REALTIME_SOFT].offset = *offs_real;
	cpu_base->clock_base[HRTIMER_BASE_BOOTTIME_SOFT].offset = *offs_boot;
	cpu_base->clock_base[HRTIMER_BASE_TAI_SOFT].offset = *offs_tai;
	return now;
}

static void hrtimer_seq_bump(hrtimer_clock_queue* base)
{
	write_seqcount_begin(&base->seq);
	write_seqcount_end(&base->seq);
}

static void hrtimer_run_one(hrtimer_percpu* cpu_base, hrtimer_clock_queue* base, hrtimer* timer, unsigned long* flags)
{
	WRITE_ONCE(base->running, timer);
	hrtimer_seq_bump(base);
	hrtimer_dequeue(timer, base, HRTIMER_STATE_INACTIVE, false);
	hrtimer_restart (*fn)(hrtimer*) = timer->function;
	spin_unlock_irqrestore(&cpu_base->lock, *flags);
	hrtimer_restart restart = fn(timer);
	spin_lock_irq(&cpu_base->lock);
	// Restarted meanwhile from elsewhere: that start stands.
	if (restart != HRTIMER_NORESTART && !(timer->state & HRTIMER_STATE_ENQUEUED))
		(void)hrtimer_enqueue(timer, base);
	hrtimer_seq_bump(base);
	WARN_ON_ONCE(base->running != timer);
	WRITE_ONCE(base->running, nullptr);
}

static void hrtimer_run_expired(hrtimer_percpu* cpu_base, ktime_t now, unsigned long* flags, unsigned int mask)
{
	unsigned int active = cpu_base->active_bases & mask;
	for (unsigned int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		if (!(active & (1U << i)))
			continue;
		hrtimer_clock_queue* base = &cpu_base->clock_base[i];
		ktime_t basenow = now + base->offset;
		timerqueue_node* node;
		while ((node = timerqueue_getnext(&base->active))) {
			hrtimer* timer = timer_of(node);
			if (basenow < timer->_softexpires)
				break;
			hrtimer_run_one(cpu_base, base, timer, flags);
		}
	}
}

static void hrtimer_raise_soft_if_due(hrtimer_percpu* cpu_base, ktime_t now)
{
	if (now < cpu_base->softirq_expires_next)
		return;
	cpu_base->softirq_expires_next = KTIME_MAX;
	cpu_flag_set(cpu_base, HRTIMER_CPU_SOFTIRQ_ACTIVATED);
	softirq_raise_irqoff(SOFTIRQ_HRTIMER);
}

// A pass of the expiry interrupt that keeps failing to program the device.
constexpr int HRTIMER_INTERRUPT_TRIES = 3;
constexpr ktime_t HRTIMER_HANG_DELAY_MAX = 100 * NSEC_PER_MSEC;

void hrtimer_expire_interrupt(clockevent_device* dev)
{
	hrtimer_percpu* cpu_base = this_cpu_base();
	WARN_ON_ONCE(!cpu_flag(cpu_base, HRTIMER_CPU_HRES_ACTIVE));
	cpu_base->nr_events++;
	dev->next_expiry = KTIME_MAX;

	unsigned long flags;
	spin_lock_irqsave(&cpu_base->lock, flags);
	ktime_t entry_time = hrtimer_refresh_offsets(cpu_base);
	ktime_t now = entry_time;
	for (int tries = 0;;) {
		cpu_flag_set(cpu_base, HRTIMER_CPU_IN_HRTIRQ);
		cpu_base->expires_next = KTIME_MAX;
		hrtimer_raise_soft_if_due(cpu_base, now);
		hrtimer_run_expired(cpu_base, now, &flags, HRTIMER_ACTIVE_HARD);
		ktime_t expires_next = hrtimer_next_event(cpu_base);
		cpu_base->expires_next = expires_next;
		cpu_flag_clear(cpu_base, HRTIMER_CPU_IN_HRTIRQ);
		spin_unlock_irqrestore(&cpu_base->lock, flags);

		if (!tick_program_next(expires_next, false)) {
			cpu_flag_clear(cpu_base, HRTIMER_CPU_HANG_DETECTED);
			return;
		}
		// The next event passed while the timers ran: run them again.
		spin_lock_irqsave(&cpu_base->lock, flags);
		now = hrtimer_refresh_offsets(cpu_base);
		cpu_base->nr_retries++;
		if (++tries < HRTIMER_INTERRUPT_TRIES)
			continue;
		break;
	}

	// The interrupt cannot keep up: give the system a pause as long as the
	// interrupt took, at most 100 ms.
	cpu_base->nr_hangs++;
	cpu_flag_set(cpu_base, HRTIMER_CPU_HANG_DETECTED);
	spin_unlock_irqrestore(&cpu_base->lock, flags);
	ktime_t delta = now - entry_time;
	if (static_cast<u64>(delta) > cpu_base->max_hang_time)
		cpu_base->max_hang_time = static_cast<unsigned int>(delta);
	ktime_t expires_next = now + (delta > HRTIMER_HANG_DELAY_MAX ? HRTIMER_HANG_DELAY_MAX : delta);
	(void)tick_program_next(expires_next, true);
	pr_warn_once("hrtimer: interrupt took %llu ns\n", static_cast<unsigned long long>(delta));
}

static void hrtimer_retrigger_locked(hrtimer_percpu* cpu_base)
{
	(void)hrtimer_refresh_offsets(cpu_base);
	if (cpu_flag(cpu_base, HRTIMER_CPU_HRES_ACTIVE))
		hrtimer_reprogram_cpu(cpu_base, false);
	else
		(void)hrtimer_next_event(cpu_base);
}

static void hrtimer_retrigger()
{
	hrtimer_percpu* cpu_base = this_cpu_base();
	unsigned long flags;
	spin_lock_irqsave(&cpu_base->lock, flags);
	hrtimer_retrigger_locked(cpu_base);
	spin_unlock_irqrestore(&cpu_base->lock, flags);
}

static void hrtimer_switch_to_hres()
{
	hrtimer_percpu* cpu_base = this_cpu_base();
	if (tick_enter_highres()) {
		pr_warn("Could not switch to high resolution mode on CPU %u\n", cpu_base->cpu);
		return;
	}
	cpu_flag_set(cpu_base, HRTIMER_CPU_HRES_ACTIVE);
	hrtimer_resolution = 1;
	tick_start_hrtimer_tick(true);
	hrtimer_retrigger();
}

void hrtimer_tick_run()
{
	hrtimer_percpu* cpu_base = this_cpu_base();
	if (cpu_flag(cpu_base, HRTIMER_CPU_HRES_ACTIVE))
		return;
	// "highres=off" allows no switch; tick_oneshot_possible answers true
	// only where it may happen.
	if (tick_oneshot_possible(!hrtimer_hres_enabled)) {
		hrtimer_switch_to_hres();
		return;
	}
	unsigned long flags;
	spin_lock_irqsave(&cpu_base->lock, flags);
	ktime_t now = hrtimer_refresh_offsets(cpu_base);
	hrtimer_raise_soft_if_due(cpu_base, now);
	hrtimer_run_expired(cpu_base, now, &flags, HRTIMER_ACTIVE_HARD);
	spin_unlock_irqrestore(&cpu_base->lock, flags);
}

void hrtimer_softirq_run()
{
	hrtimer_percpu* cpu_base = this_cpu_base();
	unsigned long flags;
	spin_lock_irqsave(&cpu_base->lock, flags);
	ktime_t now = hrtimer_refresh_offsets(cpu_base);
	hrtimer_run_expired(cpu_base, now, &flags, HRTIMER_ACTIVE_SOFT);
	cpu_flag_clear(cpu_base, HRTIMER_CPU_SOFTIRQ_ACTIVATED);
	hrtimer* soft_timer;
	ktime_t soft = hrtimer_earliest(cpu_base, cpu_base->active_bases & HRTIMER_ACTIVE_SOFT, &soft_timer);
	cpu_base->softirq_next_timer = soft_timer;
	cpu_base->softirq_expires_next = KTIME_MAX;
	if (soft != KTIME_MAX)
		hrtimer_reprogram_for(soft_timer, true);
	spin_unlock_irqrestore(&cpu_base->lock, flags);
}

// Whether a CPU must reprogram after the clock was set: it is not in its
// expiry interrupt and an affected queue's first timer lies before its
// programmed event.
static bool hrtimer_needs_retrigger(hrtimer_percpu* cpu_base, unsigned int bases)
{
	unsigned int seq = cpu_base->clock_was_set_seq;
	(void)hrtimer_refresh_offsets(cpu_base);
	if (seq == cpu_base->clock_was_set_seq || cpu_flag(cpu_base, HRTIMER_CPU_IN_HRTIRQ))
		return false;
	unsigned int active = cpu_base->active_bases & bases;
	for (unsigned int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		ktime_t expires;
		if (!(active & (1U << i)) || !hrtimer_queue_first(&cpu_base->clock_base[i], &expires))
			continue;
		if (expires < cpu_base->expires_next)
			return true;
		if (i >= HRTIMER_BASE_MONOTONIC_SOFT && !cpu_flag(cpu_base, HRTIMER_CPU_SOFTIRQ_ACTIVATED) &&
		    expires < cpu_base->softirq_expires_next)
			return true;
	}
	return false;
}

static void hrtimer_retrigger_ipi(void*) { hrtimer_retrigger(); }

// Bases whose clock was set where the retrigger could not run (atomic).
static unsigned int clock_was_set_deferred_bases;

void hrtimer_clock_was_set(unsigned int bases)
{
	if (!hrtimer_hres_active())
		return;
	// Holding CPUs where they are may sleep: a clock set from a timer or
	// with interrupts off leaves the queues to the worker.
	if (!preemptible() || irqs_disabled()) {
		__atomic_fetch_or(&clock_was_set_deferred_bases, bases, __ATOMIC_RELAXED);
		hrtimer_clock_was_set_delayed();
		return;
	}
	cpumask mask;
	cpumask_clear(&mask);
	cpus_read_lock();
	unsigned int cpu;
	for_each_cpu(cpu, cpu_online_mask) {
		hrtimer_percpu* cpu_base = &hrtimer_bases[cpu];
		unsigned long flags;
		spin_lock_irqsave(&cpu_base->lock, flags);
		if (hrtimer_needs_retrigger(cpu_base, bases))
			cpumask_set_cpu(cpu, &mask);
		spin_unlock_irqrestore(&cpu_base->lock, flags);
	}
	for_each_cpu(cpu, &mask) {
		if (cpu == smp_processor_id())
			hrtimer_retrigger();
		else
			(void)smp_call_function_single(static_cast<int>(cpu), hrtimer_retrigger_ipi, nullptr, 1);
	}
	cpus_read_unlock();
}

static void hrtimer_clock_was_set_work_fn(work_item*)
{
	hrtimer_clock_was_set(0xaa | __atomic_exchange_n(&clock_was_set_deferred_bases, 0, __ATOMIC_RELAXED));
}
static DECLARE_WORK(hrtimer_clock_was_set_work, hrtimer_clock_was_set_work_fn);

// The wall clocks' queues, from process context.
void hrtimer_clock_was_set_delayed() { (void)schedule_work(&hrtimer_clock_was_set_work); }

void hrtimer_resume_local() { hrtimer_retrigger(); }

static ktime_t (*const hrtimer_get_time_of[HRTIMER_MAX_CLOCK_BASES])() = {
	ktime_get, ktime_get_real, ktime_get_boottime, ktime_get_clocktai,
	ktime_get, ktime_get_real, ktime_get_boottime, ktime_get_clocktai,
};

static const clockid_t hrtimer_clockid_of[HRTIMER_MAX_CLOCK_BASES] = {
	CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME, CLOCK_TAI,
	CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME, CLOCK_TAI,
};

int hrtimer_cpu_prepare(unsigned int cpu)
{
	hrtimer_percpu* cpu_base = &hrtimer_bases[cpu];
	for (unsigned int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		hrtimer_clock_queue* base = &cpu_base->clock_base[i];
		base->cpu_base = cpu_base;
		base->index = i;
		base->clockid = hrtimer_clockid_of[i];
		base->get_time = hrtimer_get_time_of[i];
		base->seq.sequence = 0;
		base->running = nullptr;
		timerqueue_init_head(&base->active);
	}
	cpu_base->cpu = cpu;
	return 0;
}

int hrtimer_cpu_online_reset(unsigned int cpu)
{
	hrtimer_percpu* cpu_base = &hrtimer_bases[cpu];
	unsigned long flags;
	spin_lock_irqsave(&cpu_base->lock, flags);
	cpu_base->active_bases = 0;
	cpu_flag_clear(cpu_base, HRTIMER_CPU_HRES_ACTIVE | HRTIMER_CPU_HANG_DETECTED);
	cpu_base->next_timer = nullptr;
	cpu_base->softirq_next_timer = nullptr;
	cpu_base->expires_next = KTIME_MAX;
	cpu_base->softirq_expires_next = KTIME_MAX;
	cpu_flag_set(cpu_base, HRTIMER_CPU_ONLINE);
	spin_unlock_irqrestore(&cpu_base->lock, flags);
	return 0;
}

int hrtimer_cpu_offline_move(unsigned int cpu)
{
	hrtimer_percpu* old_base = &hrtimer_bases[cpu];
	unsigned int target = cpu;
	const cpumask* hk = housekeeping_cpumask(HK_TYPE_TIMER);
	unsigned int c;
	for_each_cpu(c, cpu_online_mask) {
		if (c != cpu && cpumask_test_cpu(c, hk)) {
			target = c;
			break;
		}
	}
	if (target == cpu)
		return 0;
	hrtimer_percpu* new_base = &hrtimer_bases[target];
	unsigned long flags = arch_local_irq_save();
	spin_lock(&old_base->lock);
	spin_lock(&new_base->lock);
	for (unsigned int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		hrtimer_clock_queue* old_q = &old_base->clock_base[i];
		hrtimer_clock_queue* new_q = &new_base->clock_base[i];
		timerqueue_node* node;
		while ((node = timerqueue_getnext(&old_q->active))) {
			hrtimer* timer = timer_of(node);
			// No callback of the dying CPU can run now.
			hrtimer_dequeue(timer, old_q, HRTIMER_STATE_ENQUEUED, false);
			timer->base = new_q;
			(void)hrtimer_enqueue(timer, new_q);
		}
	}
	(void)smp_call_function_single(static_cast<int>(target), hrtimer_retrigger_ipi, nullptr, 0);
	spin_unlock(&new_base->lock);
	cpu_flag_clear(old_base, HRTIMER_CPU_ONLINE);
	spin_unlock(&old_base->lock);
	arch_local_irq_restore(flags);
	return 0;
}

void hrtimer_subsys_init()
{
	unsigned int cpu = smp_processor_id();
	unsigned int c;
	for_each_possible_cpu(c)
		spin_lock_init(&hrtimer_bases[c].lock);
	(void)hrtimer_cpu_prepare(cpu);
	(void)hrtimer_cpu_online_reset(cpu);
	softirq_register_handler(SOFTIRQ_HRTIMER, hrtimer_softirq_run);
}

// "highres=": whether CPUs may switch to high-resolution mode.
static int highres_setup(char* str)
{
	bool value;
	if (str && !kstrtobool(str, &value))
		hrtimer_hres_enabled = value;
	return 1;
}
__setup("highres=", highres_setup);

int hrtimer_do_nanosleep(hrtimer_wait_record* t, hrtimer_mode mode)
{
	do {
		set_current_state(TASK_INTERRUPTIBLE);
		hrtimer_sleeper_start_expires(t, mode);
		if (READ_ONCE(t->task))
			schedule();
		(void)hrtimer_cancel(&t->timer);
		mode = HRTIMER_MODE_ABS;
	} while (READ_ONCE(t->task) && !task_signal_pending(get_current()));
	__set_current_state(TASK_RUNNING);
	if (!t->task)
		return 0;
	// Interrupted: the restart record of the system-call layer does not
	// exist yet, so nothing is kept for a restart.
	return -ERESTART_RESTARTBLOCK;
}

long hrtimer_nanosleep_ns(ktime_t rqtp, hrtimer_mode mode, clockid_t clockid)
{
	hrtimer_wait_record t;
	hrtimer_init_sleeper(&t, clockid, mode);
	hrtimer_set_expires_range_ns(&t.timer, rqtp, DEFAULT_TIMER_SLACK_NS);
	int ret = hrtimer_do_nanosleep(&t, mode);
	if (ret == -ERESTART_RESTARTBLOCK && mode == HRTIMER_MODE_ABS)
		return -ERESTARTNOHAND;
	return ret;
}

} // namespace tarvo
