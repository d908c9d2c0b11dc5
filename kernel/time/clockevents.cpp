// Clock-event devices: registration, conversion between nanoseconds and
// device cycles, state switches, one-shot programming with a bounded retry
// at a growing minimum delta, exchange with the tick layer, unbinding,
// suspend and resume.
#include "tick_internal.h"

#include <tarvo/bug.h>
#include <tarvo/clocksource.h>
#include <tarvo/container_of.h>
#include <tarvo/errno.h>
#include <tarvo/interrupt.h>
#include <tarvo/mutex.h>
#include <tarvo/printk.h>
#include <tarvo/seams/module.h>
#include <tarvo/smp.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/timekeeping.h>

namespace tarvo {

static LIST_HEAD(clockevent_list);
static LIST_HEAD(clockevent_released_list);
DEFINE_SPINLOCK(clockevent_lock);
static DEFINE_MUTEX(clockevent_mutex);

// The delta below which a device's minimum is never lowered, and the limit
// of raising it: one tick.
constexpr u64 MIN_DELTA_LIMIT = 5000;
constexpr u64 MIN_DELTA_CEILING = 10000000;

static u64 cev_delta2ns(unsigned long latch, clockevent_device* dev, bool ismax)
{
	u64 clc = static_cast<u64>(latch) << dev->shift;
	if (WARN_ON(!dev->mult))
		dev->mult = 1;
	u64 rnd = static_cast<u64>(dev->mult) - 1;
	// An overflowing shift saturates.
	if ((clc >> dev->shift) != static_cast<u64>(latch))
		clc = ~0ULL;
	// Round up, except for a maximum that would then overshoot.
	if ((~0ULL - clc > rnd) && (!ismax || dev->mult <= (1ULL << dev->shift)))
		clc += rnd;
	clc /= dev->mult;
	return clc > 1000 ? clc : 1000;
}

u64 clockevent_delta2ns(unsigned long latch, clockevent_device* dev) { return cev_delta2ns(latch, dev, false); }

void clockevent_set_state(clockevent_device* dev, clock_event_state state)
{
	if (dev->state == state)
		return;
	if (dev->features & CE_FEAT_DUMMY) {
		dev->state = state;
		return;
	}
	int ret = 0;
	switch (state) {
	case CE_DETACHED:
	case CE_SHUTDOWN:
		if (dev->enter_shutdown)
			ret = dev->enter_shutdown(dev);
		break;
	case CE_PERIODIC:
		if (!(dev->features & CE_FEAT_PERIODIC))
			return;
		if (dev->enter_periodic)
			ret = dev->enter_periodic(dev);
		break;
	case CE_ONESHOT:
		if (!(dev->features & CE_FEAT_ONESHOT))
			return;
		if (dev->enter_oneshot)
			ret = dev->enter_oneshot(dev);
		break;
	case CE_ONESHOT_STOPPED:
		if (WARN_ONCE(dev->state != CE_ONESHOT, "Current state: %d\n", dev->state))
			return;
		if (dev->enter_oneshot_stopped)
			ret = dev->enter_oneshot_stopped(dev);
		break;
	}
	if (ret)
		return;
	dev->state = state;
	if (state == CE_ONESHOT && WARN_ON(!dev->mult))
		dev->mult = 1;
}

void clockevent_stop(clockevent_device* dev)
{
	clockevent_set_state(dev, CE_SHUTDOWN);
	dev->next_expiry = KTIME_MAX;
}

int clockevent_tick_resume(clockevent_device* dev)
{
	return dev->resume_tick ? dev->resume_tick(dev) : 0;
}

// Programs the minimum delta until the device accepts, raising the minimum
// after every third refusal, up to one tick.
static int clockevent_program_min_delta(clockevent_device* dev)
{
	for (int i = 0;;) {
		dev->next_expiry = ktime_get() + static_cast<ktime_t>(dev->min_delta_ns);
		if (dev->state == CE_SHUTDOWN)
			return 0;
		dev->retry_count++;
		unsigned long clc = static_cast<unsigned long>((dev->min_delta_ns * dev->mult) >> dev->shift);
		if (dev->program_delta(clc, dev) == 0)
			return 0;
		if (++i > 2) {
			if (dev->min_delta_ns >= MIN_DELTA_CEILING) {
				printk_deferred(KERN_WARNING "CE: Reprogramming failure. Giving up\n");
				dev->next_expiry = KTIME_MAX;
				return -ETIME;
			}
			if (dev->min_delta_ns < MIN_DELTA_LIMIT)
				dev->min_delta_ns = MIN_DELTA_LIMIT;
			else
				dev->min_delta_ns += dev->min_delta_ns >> 1;
			if (dev->min_delta_ns > MIN_DELTA_CEILING)
				dev->min_delta_ns = MIN_DELTA_CEILING;
			printk_deferred(KERN_WARNING "CE: %s increased min_delta_ns to %llu nsec\n",
					dev->name ? dev->name : "?",
					static_cast<unsigned long long>(dev->min_delta_ns));
			i = 0;
		}
	}
}

int clockevent_program(clockevent_device* dev, ktime_t expires, bool force)
{
	if (WARN_ON_ONCE(expires < 0))
		return -ETIME;
	dev->next_expiry = expires;
	if (dev->state == CE_SHUTDOWN)
		return 0;
	WARN_ONCE(dev->state != CE_ONESHOT, "Current state: %d\n", dev->state);

	if (dev->features & CE_FEAT_KTIME)
		return dev->program_time(expires, dev);

	s64 delta = expires - ktime_get();
	if (delta <= 0)
		return force ? clockevent_program_min_delta(dev) : -ETIME;

	u64 d = static_cast<u64>(delta);
	if (d > dev->max_delta_ns)
		d = dev->max_delta_ns;
	if (d < dev->min_delta_ns)
		d = dev->min_delta_ns;
	unsigned long clc = static_cast<unsigned long>((d * dev->mult) >> dev->shift);
	int rc = dev->program_delta(clc, dev);
	return rc && force ? clockevent_program_min_delta(dev) : rc;
}

void clockevent_noop_handler(clockevent_device* dev) {}

void clockevent_configure(clockevent_device* dev, u32 freq)
{
	if (!(dev->features & CE_FEAT_ONESHOT))
		return;
	// The conversion range: the device's longest delta, at least a second,
	// at most 10 minutes for counters wider than 32 bits.
	u64 sec = dev->max_delta_cycles / freq;
	if (!sec)
		sec = 1;
	else if (sec > 600 && dev->max_delta_cycles > 0xffffffffUL)
		sec = 600;
	clocks_calc_mult_shift(&dev->mult, &dev->shift, static_cast<u32>(NSEC_PER_SEC), freq, static_cast<u32>(sec));
	dev->min_delta_ns = cev_delta2ns(dev->min_delta_cycles, dev, false);
	dev->max_delta_ns = cev_delta2ns(dev->max_delta_cycles, dev, true);
}

// Every CPU there could ever be, possible or not.
static bool cpumask_is_all(const cpumask* mask)
{
	for (unsigned long word : mask->bits)
		if (word != ~0UL)
			return false;
	return true;
}

void clockevents_register_device(clockevent_device* dev)
{
	dev->state = CE_DETACHED;
	if (!dev->cpumask) {
		WARN_ON(num_possible_cpus() > 1);
		dev->cpumask = cpumask_of_cpu(smp_processor_id());
	}
	if (cpumask_is_all(dev->cpumask)) {
		WARN(1, "%s cpumask == cpu_all_mask, using cpu_possible_mask instead\n", dev->name);
		dev->cpumask = cpu_possible_mask;
	}

	unsigned long flags;
	spin_lock_irqsave(&clockevent_lock, flags);
	list_add(&dev->list, &clockevent_list);
	tick_offer_device(dev);
	// Devices given back earlier are offered again: the new one may have
	// freed a slot for them.
	while (!list_empty(&clockevent_released_list)) {
		clockevent_device* released = container_of(clockevent_released_list.next, clockevent_device, list);
		list_del(&released->list);
		list_add(&released->list, &clockevent_list);
		tick_offer_device(released);
	}
	spin_unlock_irqrestore(&clockevent_lock, flags);
}

void clockevents_config_and_register(clockevent_device* dev, u32 freq, unsigned long min_delta,
				     unsigned long max_delta)
{
	dev->min_delta_cycles = min_delta;
	dev->max_delta_cycles = max_delta;
	clockevent_configure(dev, freq);
	clockevents_register_device(dev);
}

int clockevent_update_freq_locked(clockevent_device* dev, u32 freq)
{
	clockevent_configure(dev, freq);
	if (dev->state == CE_ONESHOT)
		return clockevent_program(dev, dev->next_expiry, false);
	if (dev->state == CE_PERIODIC)
		return dev->enter_periodic ? dev->enter_periodic(dev) : ((dev->features & CE_FEAT_PERIODIC) ? 0 : -ENOSYS);
	return 0;
}

int clockevent_update_freq(clockevent_device* dev, u32 freq)
{
	unsigned long flags = arch_local_irq_save();
	int ret = bc_update_freq(dev, freq);
	if (ret == -ENODEV)
		ret = clockevent_update_freq_locked(dev, freq);
	arch_local_irq_restore(flags);
	return ret;
}

void clockevent_exchange(clockevent_device* old_dev, clockevent_device* new_dev)
{
	if (old_dev) {
		if (module_put)
			module_put(old_dev->owner);
		clockevent_set_state(old_dev, CE_DETACHED);
		list_del(&old_dev->list);
		list_add(&old_dev->list, &clockevent_released_list);
	}
	if (new_dev) {
		WARN_ON(new_dev->state != CE_DETACHED);
		clockevent_stop(new_dev);
	}
}

void clockevents_suspend_all()
{
	for (list_links* pos = clockevent_list.prev; pos != &clockevent_list; pos = pos->prev) {
		clockevent_device* dev = container_of(pos, clockevent_device, list);
		if (dev->suspend && dev->state != CE_DETACHED)
			dev->suspend(dev);
	}
}

void clockevents_resume_all()
{
	for (list_links* pos = clockevent_list.next; pos != &clockevent_list; pos = pos->next) {
		clockevent_device* dev = container_of(pos, clockevent_device, list);
		if (dev->resume && dev->state != CE_DETACHED)
			dev->resume(dev);
	}
}

void tick_dead_cpu_cleanup(unsigned int cpu)
{
	unsigned long flags;
	spin_lock_irqsave(&clockevent_lock, flags);
	tick_slot_shutdown(cpu);
	while (!list_empty(&clockevent_released_list))
		list_del_init(clockevent_released_list.next);
	list_links* pos = clockevent_list.next;
	while (pos != &clockevent_list) {
		clockevent_device* dev = container_of(pos, clockevent_device, list);
		pos = pos->next;
		if (cpumask_test_cpu(cpu, dev->cpumask) && cpumask_weight(dev->cpumask) == 1 &&
		    !tick_is_broadcast_device(dev)) {
			WARN_ON(dev->state != CE_DETACHED);
			list_del_init(&dev->list);
		}
	}
	spin_unlock_irqrestore(&clockevent_lock, flags);
}

// The first step of unbinding, on the device's CPU (clockevent_lock held).
static int clockevent_try_unbind(clockevent_device* dev, int cpu)
{
	if (dev->state == CE_DETACHED) {
		list_del_init(&dev->list);
		return 0;
	}
	return dev == tick_slot_of(static_cast<unsigned int>(cpu))->device ? -EAGAIN : -EBUSY;
}

// Replaces the CPU's tick device by the best detached one.
static int clockevent_replace(clockevent_device* ced)
{
	clockevent_device* newdev = nullptr;
	for (list_links* pos = clockevent_list.next; pos != &clockevent_list; pos = pos->next) {
		clockevent_device* dev = container_of(pos, clockevent_device, list);
		if (dev == ced || dev->state != CE_DETACHED)
			continue;
		if (!tick_device_preferred(newdev, dev))
			continue;
		if (try_module_get && !try_module_get(dev->owner))
			continue;
		if (newdev && module_put)
			module_put(newdev->owner);
		newdev = dev;
	}
	if (!newdev)
		return -EBUSY;
	tick_install_device(newdev);
	list_del_init(&ced->list);
	return 0;
}

struct unbind_request {
	clockevent_device* dev;
	int res;
};

static void clockevent_unbind_on_cpu(void* arg)
{
	unbind_request* req = static_cast<unbind_request*>(arg);
	unsigned long flags;
	spin_lock_irqsave(&clockevent_lock, flags);
	int res = clockevent_try_unbind(req->dev, static_cast<int>(smp_processor_id()));
	if (res == -EAGAIN)
		res = clockevent_replace(req->dev);
	req->res = res;
	spin_unlock_irqrestore(&clockevent_lock, flags);
}

int clockevents_unbind_device(clockevent_device* dev, int cpu)
{
	unbind_request req{ dev, -ENODEV };
	MutexGuard guard(clockevent_mutex);
	(void)smp_call_function_single(cpu, clockevent_unbind_on_cpu, &req, 1);
	return req.res;
}

// The "current_device" and "unbind_device" files of a CPU's clockevent
// device (the broadcast device for cpu < 0).
ssize_t clockevent_current_show(int cpu, char* buf, size_t size)
{
	unsigned long flags;
	spin_lock_irqsave(&clockevent_lock, flags);
	const clockevent_device* dev = cpu < 0 ? bc_slot()->device : tick_slot_of(static_cast<unsigned int>(cpu))->device;
	ssize_t n = scnprintf(buf, size, "%s\n", dev && dev->name ? dev->name : "");
	spin_unlock_irqrestore(&clockevent_lock, flags);
	return n;
}

ssize_t clockevent_unbind_store(int cpu, const char* buf, size_t count)
{
	char name[32];
	if (!count || count >= sizeof(name))
		return -EINVAL;
	size_t len = count;
	if (buf[len - 1] == '\n')
		len--;
	if (!len)
		return -EINVAL;
	for (size_t i = 0; i < len; i++)
		name[i] = buf[i];
	name[len] = 0;

	MutexGuard guard(clockevent_mutex);
	clockevent_device* found = nullptr;
	int ret = -ENODEV;
	unsigned long flags;
	spin_lock_irqsave(&clockevent_lock, flags);
	for (list_links* pos = clockevent_list.next; pos != &clockevent_list; pos = pos->next) {
		clockevent_device* dev = container_of(pos, clockevent_device, list);
		if (dev->name && !strcmp(dev->name, name)) {
			found = dev;
			ret = clockevent_try_unbind(dev, cpu);
			break;
		}
	}
	spin_unlock_irqrestore(&clockevent_lock, flags);
	if (ret == -EAGAIN) {
		unbind_request req{ found, -ENODEV };
		(void)smp_call_function_single(cpu, clockevent_unbind_on_cpu, &req, 1);
		ret = req.res;
	}
	return ret ? ret : static_cast<ssize_t>(count);
}

} // namespace tarvo
