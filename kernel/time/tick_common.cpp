// The tick: each CPU's tick slot and device, the periodic tick, the
// jiffies duty, and the slot's life across CPU removal and suspend.
//
// Lock rules: slot changes under clockevent_lock (interrupts off); jiffies
// and tick_next_due advance under jiffies_update_lock inside a write
// section of jiffies_update_seq; tick_next_due is also read without the
// lock (acquire) for the first check of an advance.
#include "tick_internal.h"
#include "timekeeping_internal.h"

#include <tarvo/bug.h>
#include <tarvo/init.h>
#include <tarvo/interrupt.h>
#include <tarvo/irq.h>
#include <tarvo/kstrtox.h>
#include <tarvo/seams/module.h>
#include <tarvo/timekeeping.h>
#include <tarvo/timer.h>
#include <asm/irq_regs.h>
#include <asm/ptrace.h>

namespace tarvo {

static tick_slot tick_slots[NR_CPUS];
static tick_hrtimer_state tick_states[NR_CPUS];
int tick_jiffies_owner = TICK_OWNER_BOOT;
static ktime_t tick_next_due;
DEFINE_SPINLOCK(jiffies_update_lock);
seqcount_t jiffies_update_seq;
int sched_skew_tick;

tick_slot* tick_slot_of(unsigned int cpu) { return &tick_slots[cpu]; }

tick_hrtimer_state* tick_hrtimer_state_of(unsigned int cpu) { return &tick_states[cpu]; }

ktime_t tick_next_due_read()
{
	unsigned int seq;
	ktime_t next;
	do {
		seq = read_seqcount_begin(&jiffies_update_seq);
		next = tick_next_due;
	} while (read_seqcount_retry(&jiffies_update_seq, seq));
	return next;
}

// For the lock-free first check of an advance.
ktime_t tick_next_due_acquire() { return __atomic_load_n(&tick_next_due, __ATOMIC_ACQUIRE); }

void tick_next_due_set(ktime_t next) { __atomic_store_n(&tick_next_due, next, __ATOMIC_RELEASE); }

// Whether the interrupted frame was in user mode; no frame counts as kernel.
int tick_user_tick()
{
	pt_regs* regs = get_irq_regs();
	return regs && user_mode(regs) ? 1 : 0;
}

void tick_periodic_step(int cpu)
{
	if (READ_ONCE(tick_jiffies_owner) == cpu) {
		spin_lock(&jiffies_update_lock);
		write_seqcount_begin(&jiffies_update_seq);
		tick_next_due_set(tick_next_due + TICK_NSEC);
		tk_do_timer(1);
		write_seqcount_end(&jiffies_update_seq);
		spin_unlock(&jiffies_update_lock);
		tk_update_wall_time();
	}
	timer_tick_update(tick_user_tick());
}

void tick_periodic_handler(clockevent_device* dev)
{
	int cpu = static_cast<int>(smp_processor_id());
	ktime_t next = dev->next_expiry;
	tick_periodic_step(cpu);
	// The tick work switched this CPU to high resolution, or the hardware
	// repeats by itself.
	if (dev->handler != tick_periodic_handler || dev->state != CE_ONESHOT)
		return;
	// Periodic mode emulated on a one-shot device.
	for (;;) {
		next += TICK_NSEC;
		if (!clockevent_program(dev, next, false))
			return;
		// The time passed already: count the missed tick, where the clock
		// can tell that it passed.
		if (tk_valid_for_hres())
			tick_periodic_step(cpu);
	}
}

void tick_start_periodic(clockevent_device* dev, bool broadcast)
{
	dev->handler = broadcast ? bc_periodic_handler : tick_periodic_handler;
	if (dev->features & CE_FEAT_DUMMY)
		return;
	if ((dev->features & CE_FEAT_PERIODIC) && !bc_oneshot_active()) {
		clockevent_set_state(dev, CE_PERIODIC);
		return;
	}
	ktime_t next = tick_next_due_read();
	clockevent_set_state(dev, CE_ONESHOT);
	while (clockevent_program(dev, next, false))
		next += TICK_NSEC;
}

// A CPU-local device is one whose mask is exactly that CPU.
static bool cpumask_is_only(const cpumask* mask, unsigned int cpu)
{
	return cpumask_test_cpu(cpu, mask) && cpumask_weight(mask) == 1;
}

bool tick_device_preferred(clockevent_device* curdev, clockevent_device* newdev)
{
	unsigned int cpu = smp_processor_id();
	if (!cpumask_test_cpu(cpu, newdev->cpumask))
		return false;
	if (!cpumask_is_only(newdev->cpumask, cpu)) {
		// A shared device must be steerable to this CPU, and never
		// replaces a CPU-local one.
		if (newdev->irq >= 0 && !irq_can_set_affinity(static_cast<unsigned int>(newdev->irq)))
			return false;
		if (curdev && cpumask_is_only(curdev->cpumask, cpu))
			return false;
	}
	if (!(newdev->features & CE_FEAT_ONESHOT)) {
		if (curdev && (curdev->features & CE_FEAT_ONESHOT))
			return false;
		if (tick_slots[cpu].mode == TICK_MODE_ONESHOT)
			return false;
	}
	// A CPU-local device beats a higher-rated shared one.
	return !curdev || newdev->rating > curdev->rating || !cpumask_equal(curdev->cpumask, newdev->cpumask);
}

void tick_slot_setup(tick_slot* slot, clockevent_device* newdev, int cpu, const cpumask* cpumask)
{
	void (*handler)(clockevent_device*) = nullptr;
	ktime_t next_expiry = 0;
	if (!slot->device) {
		if (tick_jiffies_owner == TICK_OWNER_BOOT) {
			WRITE_ONCE(tick_jiffies_owner, cpu);
			tick_next_due_set(ktime_get());
		}
		slot->mode = TICK_MODE_PERIODIC;
	} else {
		handler = slot->device->handler;
		next_expiry = slot->device->next_expiry;
		slot->device->handler = clockevent_noop_handler;
	}
	slot->device = newdev;
	if (!cpumask_equal(newdev->cpumask, cpumask) && newdev->irq >= 0)
		(void)irq_set_affinity(static_cast<unsigned int>(newdev->irq), cpumask);
	if (bc_device_uses_broadcast(newdev, cpu))
		return;
	if (slot->mode == TICK_MODE_PERIODIC) {
		tick_start_periodic(newdev, false);
	} else {
		newdev->handler = handler;
		clockevent_set_state(newdev, CE_ONESHOT);
		(void)clockevent_program(newdev, next_expiry, true);
	}
}

const cpumask* cpumask_of_cpu(unsigned int cpu)
{
	static cpumask single[NR_CPUS];
	if (!cpumask_test_cpu(cpu, &single[cpu]))
		cpumask_set_cpu(cpu, &single[cpu]);
	return &single[cpu];
}

void tick_install_device(clockevent_device* newdev)
{
	unsigned int cpu = smp_processor_id();
	tick_slot* slot = &tick_slots[cpu];
	clockevent_exchange(slot->device, newdev);
	tick_slot_setup(slot, newdev, static_cast<int>(cpu), cpumask_of_cpu(cpu));
	if (newdev->features & CE_FEAT_ONESHOT)
		tick_device_changed();
}

void tick_offer_device(clockevent_device* newdev)
{
	unsigned int cpu = smp_processor_id();
	tick_slot* slot = &tick_slots[cpu];
	clockevent_device* curdev = slot->device;

	if (!tick_device_preferred(curdev, newdev)) {
		bc_install_device(newdev, static_cast<int>(cpu));
		return;
	}
	if (try_module_get && !try_module_get(newdev->owner))
		return;
	// A broadcast device that served as this CPU's tick goes back to
	// broadcast duty only.
	if (curdev && tick_is_broadcast_device(curdev)) {
		clockevent_stop(curdev);
		curdev = nullptr;
	}
	clockevent_exchange(curdev, newdev);
	tick_slot_setup(slot, newdev, static_cast<int>(cpu), cpumask_of_cpu(cpu));
	if (newdev->features & CE_FEAT_ONESHOT)
		tick_device_changed();
}

void tick_clock_changed()
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		__atomic_or_fetch(&tick_states[cpu].check_clocks, 1UL, __ATOMIC_SEQ_CST);
}

void tick_device_changed()
{
	__atomic_or_fetch(&tick_states[smp_processor_id()].check_clocks, 1UL, __ATOMIC_SEQ_CST);
}

int tick_cpu_dying_handover(unsigned int dying_cpu)
{
	if (READ_ONCE(tick_jiffies_owner) == static_cast<int>(dying_cpu)) {
		unsigned int cpu;
		int next = TICK_OWNER_NONE;
		for_each_cpu(cpu, cpu_online_mask) {
			if (cpu != dying_cpu) {
				next = static_cast<int>(cpu);
				break;
			}
		}
		WRITE_ONCE(tick_jiffies_owner, next);
	}
	tick_hrtimer_dying(dying_cpu);
	unsigned long flags;
	spin_lock_irqsave(&clockevent_lock, flags);
	bc_cpu_offline(dying_cpu);
	spin_unlock_irqrestore(&clockevent_lock, flags);
	return 0;
}

void tick_assert_duty_released()
{
	BUG_ON(READ_ONCE(tick_jiffies_owner) == static_cast<int>(smp_processor_id()));
}

void tick_slot_shutdown(unsigned int cpu)
{
	tick_slot* slot = &tick_slots[cpu];
	clockevent_device* dev = slot->device;
	slot->mode = TICK_MODE_PERIODIC;
	if (dev) {
		// Detached by hand: exchanging it out must not shut it down again.
		dev->state = CE_DETACHED;
		clockevent_exchange(dev, nullptr);
		dev->handler = clockevent_noop_handler;
		slot->device = nullptr;
	}
}

void tick_hrtimer_dying(unsigned int cpu)
{
	tick_hrtimer_state* ts = &tick_states[cpu];
	if (ts->flags & TICK_STATE_HIGHRES)
		hrtimer_cancel(&ts->sched_timer);
	// The idle statistics survive.
	ktime_t idle_sleeptime = ts->idle_sleeptime, iowait_sleeptime = ts->iowait_sleeptime;
	unsigned long idle_calls = ts->idle_calls, idle_sleeps = ts->idle_sleeps;
	*ts = tick_hrtimer_state{};
	ts->idle_sleeptime = idle_sleeptime;
	ts->iowait_sleeptime = iowait_sleeptime;
	ts->idle_calls = idle_calls;
	ts->idle_sleeps = idle_sleeps;
}

void tick_local_suspend()
{
	clockevent_device* dev = tick_slots[smp_processor_id()].device;
	if (dev)
		clockevent_stop(dev);
}

void tick_local_resume()
{
	tick_slot* slot = &tick_slots[smp_processor_id()];
	bool broadcast = bc_resume_check();
	if (slot->device) {
		(void)clockevent_tick_resume(slot->device);
		if (!broadcast) {
			if (slot->mode == TICK_MODE_PERIODIC)
				tick_start_periodic(slot->device, false);
			else
				tick_resume_oneshot();
		}
	}
	hrtimer_resume_local();
}

void tick_suspend()
{
	tick_local_suspend();
	bc_suspend();
}

void tick_resume()
{
	bc_resume();
	tick_local_resume();
}

void tick_irq_enter_hook() { bc_irq_enter(); }

// "skew_tick=": spread the CPUs' ticks over half a tick.
static int skew_tick_setup(char* str)
{
	int value;
	if (str && !kstrtoint(str, 0, &value))
		sched_skew_tick = value;
	return 0;
}
early_param("skew_tick", skew_tick_setup);

} // namespace tarvo
