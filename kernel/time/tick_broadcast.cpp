// Tick broadcast: one global device delivers the tick of CPUs whose own
// devices stop in deep idle (or are placeholders) - every tick in periodic
// mode, or programmed for the earliest expiry of the CPUs in deep idle in
// one-shot mode. A per-CPU always-running one-shot device can replace
// broadcast for its CPU.
//
// bc_lock (interrupts off) guards the broadcast slot and all masks; each
// CPU changes its own bits, the handler reads and clears all.
#include "tick_internal.h"

#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/jiffies.h>
#include <tarvo/irq.h>
#include <tarvo/printk.h>
#include <tarvo/seams/module.h>
#include <tarvo/timekeeping.h>

namespace tarvo {

static tick_slot bc_device_slot;
static cpumask bc_cpus;
static cpumask bc_on_cpus;
static cpumask bc_oneshot_cpus;
static cpumask bc_pending_cpus;
static cpumask bc_forced_cpus;
static cpumask bc_scratch;
static bool bc_forced;
static DEFINE_SPINLOCK(bc_lock);
static clockevent_device* tick_wakeup_devices[NR_CPUS];

static void bc_oneshot_handler(clockevent_device* dev);
static void bc_setup_oneshot(clockevent_device* bc, bool from_periodic);

tick_slot* bc_slot() { return &bc_device_slot; }
const cpumask* bc_cpus_mask() { return &bc_cpus; }
const cpumask* bc_oneshot_mask() { return &bc_oneshot_cpus; }

bool tick_is_broadcast_device(const clockevent_device* dev) { return dev && dev == bc_device_slot.device; }

void bc_startup_init()
{
	cpumask_clear(&bc_cpus);
	cpumask_clear(&bc_on_cpus);
	cpumask_clear(&bc_oneshot_cpus);
	cpumask_clear(&bc_pending_cpus);
	cpumask_clear(&bc_forced_cpus);
	cpumask_clear(&bc_scratch);
}

bool bc_oneshot_active() { return bc_device_slot.mode == TICK_MODE_ONESHOT; }

bool bc_oneshot_available()
{
	clockevent_device* bc = bc_device_slot.device;
	return bc && (bc->features & CE_FEAT_ONESHOT);
}

bool bc_cpu_forced() { return cpumask_test_cpu(smp_processor_id(), &bc_forced_cpus); }

// The operation used when a device offers none: say so once.
static void bc_missing_ipi(const cpumask*)
{
	static bool warned;
	if (!warned) {
		warned = true;
		pr_crit("Failed to broadcast timer tick. Some CPUs may be unresponsive.\n");
	}
}

void bc_setup_broadcast_ipi(clockevent_device* dev)
{
	if (!dev->broadcast_ipi) {
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("%s depends on broadcast, but no broadcast function available\n", dev->name);
		}
		dev->broadcast_ipi = bc_missing_ipi;
	}
}

// Wakes the CPUs of the mask; whether the local CPU's handler must run.
static bool bc_send(cpumask* mask)
{
	bool local = false;
	unsigned int cpu = smp_processor_id();
	if (cpumask_test_cpu(cpu, mask)) {
		clockevent_device* bc = bc_device_slot.device;
		cpumask_clear_cpu(cpu, mask);
		// An hrtimer-based broadcast would recurse into itself.
		local = !(bc->features & CE_FEAT_HRTIMER);
	}
	if (!cpumask_empty(mask)) {
		clockevent_device* td = tick_slot_of(cpumask_first(mask))->device;
		td->broadcast_ipi(mask);
	}
	return local;
}

static void bc_local_handler()
{
	clockevent_device* dev = tick_slot_of(smp_processor_id())->device;
	dev->handler(dev);
}

void bc_periodic_handler(clockevent_device* dev)
{
	bool local;
	{
		SpinGuard guard(bc_lock);
		if (dev->state == CE_SHUTDOWN)
			return;
		cpumask_and(&bc_scratch, &bc_cpus, cpu_online_mask);
		local = bc_send(&bc_scratch);
		if (dev->state == CE_ONESHOT) {
			ktime_t next = ktime_add_safe(dev->next_expiry, TICK_NSEC);
			(void)clockevent_program(dev, next, true);
		}
	}
	if (local)
		bc_local_handler();
}

static void bc_start_periodic(clockevent_device* bc)
{
	if (bc)
		tick_start_periodic(bc, true);
}

static void bc_program(clockevent_device* bc, int cpu, ktime_t expires)
{
	if (bc->state != CE_ONESHOT)
		clockevent_set_state(bc, CE_ONESHOT);
	(void)clockevent_program(bc, expires, true);
	// A device whose interrupt may follow the CPU to wake.
	if ((bc->features & CE_FEAT_DYNIRQ) &&
	    !(cpumask_test_cpu(static_cast<unsigned int>(cpu), bc->cpumask) && cpumask_weight(bc->cpumask) == 1)) {
		static cpumask bound;
		cpumask_clear(&bound);
		cpumask_set_cpu(static_cast<unsigned int>(cpu), &bound);
		bc->cpumask = &bound;
		if (bc->irq >= 0)
			(void)irq_set_affinity(static_cast<unsigned int>(bc->irq), &bound);
	}
}

static void bc_oneshot_handler(clockevent_device* dev)
{
	bool local;
	{
		SpinGuard guard(bc_lock);
		dev->next_expiry = KTIME_MAX;
		cpumask_clear(&bc_scratch);
		ktime_t now = ktime_get();
		ktime_t next_event = KTIME_MAX;
		int next_cpu = 0;
		unsigned int cpu;
		for_each_cpu(cpu, &bc_oneshot_cpus) {
			clockevent_device* td = tick_slot_of(cpu)->device;
			if (td->next_expiry <= now) {
				cpumask_set_cpu(cpu, &bc_scratch);
				cpumask_set_cpu(cpu, &bc_pending_cpus);
			} else if (td->next_expiry < next_event) {
				next_event = td->next_expiry;
				next_cpu = static_cast<int>(cpu);
			}
		}
		cpumask_clear_cpu(smp_processor_id(), &bc_pending_cpus);
		cpumask_or(&bc_scratch, &bc_scratch, &bc_forced_cpus);
		cpumask_clear(&bc_forced_cpus);
		cpumask tmp;
		cpumask_andnot(&tmp, &bc_scratch, cpu_online_mask);
		if (WARN_ON_ONCE(!cpumask_empty(&tmp)))
			cpumask_and(&bc_scratch, &bc_scratch, cpu_online_mask);
		local = bc_send(&bc_scratch);
		if (next_event != KTIME_MAX)
			bc_program(dev, next_cpu, next_event);
	}
	if (local)
		bc_local_handler();
}

bool bc_device_uses_broadcast(clockevent_device* dev, int cpu)
{
	unsigned int ucpu = static_cast<unsigned int>(cpu);
	SpinIrqSaveGuard guard(bc_lock);
	clockevent_device* bc = bc_device_slot.device;
	if (dev->features & CE_FEAT_DUMMY) {
		dev->handler = tick_periodic_handler;
		bc_setup_broadcast_ipi(dev);
		cpumask_set_cpu(ucpu, &bc_cpus);
		if (bc_device_slot.mode == TICK_MODE_PERIODIC)
			bc_start_periodic(bc);
		else if (bc)
			bc_setup_oneshot(bc, false);
		return true;
	}
	if (!(dev->features & CE_FEAT_STOPS_IN_IDLE))
		cpumask_clear_cpu(ucpu, &bc_cpus);
	else
		bc_setup_broadcast_ipi(dev);
	if (!cpumask_test_cpu(ucpu, &bc_on_cpus))
		cpumask_clear_cpu(ucpu, &bc_cpus);

	if (bc_device_slot.mode == TICK_MODE_ONESHOT) {
		cpumask_clear_cpu(ucpu, &bc_oneshot_cpus);
		cpumask_clear_cpu(ucpu, &bc_pending_cpus);
		return false;
	}
	if (cpumask_empty(&bc_cpus) && bc)
		clockevent_stop(bc);
	return bc && !(bc->features & CE_FEAT_HRTIMER) && cpumask_test_cpu(ucpu, &bc_cpus);
}

static void bc_wakeup_handler(clockevent_device*) { (void)tick_receive_broadcast_event(); }

void bc_install_device(clockevent_device* dev, int cpu)
{
	unsigned int ucpu = static_cast<unsigned int>(cpu);
	clockevent_device* old = nullptr;
	{
		SpinIrqSaveGuard guard(bc_lock);
		// As this CPU's wake-up device?
		clockevent_device* wd = tick_wakeup_devices[ucpu];
		if (!(dev->features & (CE_FEAT_DUMMY | CE_FEAT_STOPS_IN_IDLE)) && (dev->features & CE_FEAT_PERCPU) &&
		    (dev->features & CE_FEAT_ONESHOT) && cpumask_test_cpu(ucpu, dev->cpumask) &&
		    cpumask_weight(dev->cpumask) == 1 && (!wd || dev->rating > wd->rating) &&
		    (!try_module_get || try_module_get(dev->owner))) {
			clockevent_exchange(wd, dev);
			dev->handler = bc_wakeup_handler;
			tick_wakeup_devices[ucpu] = dev;
			return;
		}

		clockevent_device* cur = bc_device_slot.device;
		if ((dev->features & (CE_FEAT_DUMMY | CE_FEAT_PERCPU | CE_FEAT_STOPS_IN_IDLE)) ||
		    (bc_device_slot.mode == TICK_MODE_ONESHOT && !(dev->features & CE_FEAT_ONESHOT)) ||
		    (cur && dev->rating <= cur->rating))
			return;
		if (try_module_get && !try_module_get(dev->owner))
			return;
		clockevent_exchange(cur, dev);
		if (cur) {
			cur->handler = clockevent_noop_handler;
			old = cur;
		}
		bc_device_slot.device = dev;
		if (!cpumask_empty(&bc_cpus))
			bc_start_periodic(dev);
	}
	if (old && module_put)
		module_put(old->owner);
	if (!(dev->features & CE_FEAT_ONESHOT))
		return;
	if (bc_oneshot_active())
		bc_switch_to_oneshot();
	else
		tick_clock_changed();
}

int tick_receive_broadcast_event()
{
	clockevent_device* dev = tick_slot_of(smp_processor_id())->device;
	if (!dev)
		return -ENODEV;
	if (!dev->handler)
		return -EINVAL;
	dev->handler(dev);
	return 0;
}

void tick_broadcast_control(tick_broadcast_mode mode)
{
	unsigned int cpu = smp_processor_id();
	clockevent_device* dev = tick_slot_of(cpu)->device;
	if (!dev || !(dev->features & CE_FEAT_STOPS_IN_IDLE) || (dev->features & CE_FEAT_DUMMY))
		return;
	SpinIrqSaveGuard guard(bc_lock);
	clockevent_device* bc = bc_device_slot.device;
	bool was_empty = cpumask_empty(&bc_cpus);
	switch (mode) {
	case TICK_BROADCAST_FORCE:
		bc_forced = true;
		[[fallthrough]];
	case TICK_BROADCAST_ON:
		cpumask_set_cpu(cpu, &bc_on_cpus);
		if (!cpumask_test_cpu(cpu, &bc_cpus)) {
			cpumask_set_cpu(cpu, &bc_cpus);
			if (bc && !(bc->features & CE_FEAT_HRTIMER) && bc_device_slot.mode == TICK_MODE_PERIODIC)
				clockevent_stop(dev);
		}
		break;
	case TICK_BROADCAST_OFF:
		if (bc_forced)
			break;
		cpumask_clear_cpu(cpu, &bc_on_cpus);
		if (cpumask_test_cpu(cpu, &bc_cpus)) {
			cpumask_clear_cpu(cpu, &bc_cpus);
			if (bc_device_slot.mode == TICK_MODE_PERIODIC)
				tick_start_periodic(dev, false);
		}
		break;
	}
	if (bc) {
		bool empty = cpumask_empty(&bc_cpus);
		if (empty && !was_empty) {
			clockevent_stop(bc);
		} else if (!empty && was_empty) {
			if (bc_device_slot.mode == TICK_MODE_PERIODIC)
				bc_start_periodic(bc);
			else
				bc_setup_oneshot(bc, false);
		}
	}
}

static void bc_setup_oneshot(clockevent_device* bc, bool from_periodic)
{
	unsigned int cpu = smp_processor_id();
	if (!bc)
		return;
	if (bc->handler == bc_oneshot_handler) {
		cpumask_clear_cpu(cpu, &bc_oneshot_cpus);
		cpumask_clear_cpu(cpu, &bc_pending_cpus);
		return;
	}
	bc->handler = bc_oneshot_handler;
	bc->next_expiry = KTIME_MAX;
	ktime_t nexp = 0;
	if (from_periodic) {
		// The CPUs served periodically so far wait for the next tick.
		cpumask_copy(&bc_scratch, &bc_cpus);
		cpumask_clear_cpu(cpu, &bc_scratch);
		cpumask_or(&bc_oneshot_cpus, &bc_oneshot_cpus, &bc_scratch);
		nexp = tick_next_due_read();
		unsigned int c;
		for_each_cpu(c, &bc_scratch)
			tick_slot_of(c)->device->next_expiry = nexp;
		if (bc->state == CE_ONESHOT)
			return;
	}
	if (!cpumask_empty(&bc_oneshot_cpus))
		bc_program(bc, static_cast<int>(cpu), nexp);
}

void bc_switch_to_oneshot()
{
	SpinIrqSaveGuard guard(bc_lock);
	bool was_periodic = bc_device_slot.mode == TICK_MODE_PERIODIC;
	bc_device_slot.mode = TICK_MODE_ONESHOT;
	if (bc_device_slot.device)
		bc_setup_oneshot(bc_device_slot.device, was_periodic);
}

int tick_broadcast_oneshot_control(tick_broadcast_state state)
{
	unsigned int cpu = smp_processor_id();
	tick_slot* slot = tick_slot_of(cpu);
	clockevent_device* dev = slot->device;
	if (!dev || !(dev->features & CE_FEAT_STOPS_IN_IDLE))
		return 0;

	// The CPU's own always-running wake-up device, where it has one.
	clockevent_device* wd = tick_wakeup_devices[cpu];
	if (slot->mode == TICK_MODE_ONESHOT && wd) {
		if (state == TICK_BROADCAST_ENTER) {
			clockevent_set_state(dev, CE_ONESHOT_STOPPED);
			clockevent_set_state(wd, CE_ONESHOT);
			(void)clockevent_program(wd, dev->next_expiry, true);
			return 0;
		}
		if (wd->state == CE_ONESHOT)
			return 0;
	}

	clockevent_device* bc = bc_device_slot.device;
	if (!bc)
		return -EBUSY;

	SpinGuard guard(bc_lock);
	if (state == TICK_BROADCAST_ENTER) {
		// The CPU holding an hrtimer-based broadcast must stay awake.
		bool bc_local = (bc->features & CE_FEAT_HRTIMER) && bc->bound_cpu == static_cast<int>(cpu);
		if (bc_local && bc->next_expiry != KTIME_MAX)
			return -EBUSY;
		if (bc_device_slot.mode == TICK_MODE_PERIODIC)
			return (bc->features & CE_FEAT_HRTIMER) ? -EBUSY : 0;
		if (!cpumask_test_cpu(cpu, &bc_oneshot_cpus)) {
			cpumask_set_cpu(cpu, &bc_oneshot_cpus);
			WARN_ON_ONCE(cpumask_test_cpu(cpu, &bc_pending_cpus));
			if (!bc_local && !((bc->features & CE_FEAT_HRTIMER) && bc->next_expiry > dev->next_expiry))
				clockevent_set_state(dev, CE_SHUTDOWN);
			if (cpumask_test_cpu(cpu, &bc_forced_cpus))
				return -EBUSY;
			if (dev->next_expiry < bc->next_expiry) {
				bc_program(bc, static_cast<int>(cpu), dev->next_expiry);
				if ((bc->features & CE_FEAT_HRTIMER) && bc->bound_cpu == static_cast<int>(cpu)) {
					cpumask_clear_cpu(cpu, &bc_oneshot_cpus);
					return -EBUSY;
				}
			}
		}
		return 0;
	}

	// Leaving deep idle.
	if (cpumask_test_cpu(cpu, &bc_oneshot_cpus)) {
		cpumask_clear_cpu(cpu, &bc_oneshot_cpus);
		clockevent_set_state(dev, CE_ONESHOT);
		// Already woken by the broadcast handler: its event ran.
		if (cpumask_test_cpu(cpu, &bc_pending_cpus)) {
			cpumask_clear_cpu(cpu, &bc_pending_cpus);
			return 0;
		}
		if (dev->next_expiry == KTIME_MAX)
			return 0;
		// An expired event is left to the broadcast handler rather than
		// reprogrammed here (no ping-pong between the two).
		if (dev->next_expiry <= ktime_get()) {
			cpumask_set_cpu(cpu, &bc_forced_cpus);
			return 0;
		}
		(void)tick_program_next(dev->next_expiry, true);
	}
	return 0;
}

void bc_irq_enter()
{
	unsigned int cpu = smp_processor_id();
	if (cpumask_test_cpu(cpu, &bc_oneshot_cpus) && tick_slot_of(cpu)->mode == TICK_MODE_ONESHOT) {
		clockevent_device* dev = tick_slot_of(cpu)->device;
		clockevent_set_state(dev, CE_ONESHOT);
	}
}

void bc_cpu_offline(unsigned int cpu)
{
	SpinIrqSaveGuard guard(bc_lock);
	cpumask_clear_cpu(cpu, &bc_cpus);
	cpumask_clear_cpu(cpu, &bc_on_cpus);
	clockevent_device* wd = tick_wakeup_devices[cpu];
	if (wd) {
		clockevent_exchange(wd, nullptr);
		tick_wakeup_devices[cpu] = nullptr;
	}
	cpumask_clear_cpu(cpu, &bc_oneshot_cpus);
	cpumask_clear_cpu(cpu, &bc_pending_cpus);
	cpumask_clear_cpu(cpu, &bc_forced_cpus);
	if (bc_device_slot.mode == TICK_MODE_PERIODIC && cpumask_empty(&bc_cpus) && bc_device_slot.device)
		clockevent_stop(bc_device_slot.device);
}

void bc_pull_from_dead_cpu(unsigned int deadcpu)
{
	SpinIrqSaveGuard guard(bc_lock);
	clockevent_device* bc = bc_device_slot.device;
	if (!bc || !(bc->features & CE_FEAT_HRTIMER) || bc->next_expiry == KTIME_MAX ||
	    bc->bound_cpu != static_cast<int>(deadcpu))
		return;
	unsigned int cpu = smp_processor_id();
	if (cpumask_test_cpu(cpu, &bc_forced_cpus)) {
		cpumask_clear_cpu(cpu, &bc_forced_cpus);
		clockevent_device* dev = tick_slot_of(cpu)->device;
		(void)clockevent_program(dev, dev->next_expiry, true);
	}
	(void)clockevent_program(bc, bc->next_expiry, true);
}

void bc_suspend()
{
	if (bc_device_slot.device)
		clockevent_stop(bc_device_slot.device);
}

bool bc_resume_check()
{
	if (bc_device_slot.mode == TICK_MODE_ONESHOT)
		return false;
	return cpumask_test_cpu(smp_processor_id(), &bc_cpus);
}

void bc_resume()
{
	SpinIrqSaveGuard guard(bc_lock);
	clockevent_device* bc = bc_device_slot.device;
	if (!bc)
		return;
	(void)clockevent_tick_resume(bc);
	if (bc_device_slot.mode == TICK_MODE_PERIODIC) {
		if (!cpumask_empty(&bc_cpus))
			bc_start_periodic(bc);
	} else if (!cpumask_empty(&bc_cpus)) {
		clockevent_set_state(bc, CE_ONESHOT);
	}
}

int bc_update_freq(clockevent_device* dev, u32 freq)
{
	if (dev != bc_device_slot.device)
		return -ENODEV;
	SpinGuard guard(bc_lock);
	return clockevent_update_freq_locked(dev, freq);
}

} // namespace tarvo
