// The scheduler clock: a fast per-CPU nanosecond stamp. While the raw clock
// (the TSC) is known to be synchronised across CPUs it is the raw clock
// plus a fixed offset; otherwise each CPU filters it against the time of
// day of its last tick (clock_filter.cpp). The switch to unstable can
// happen at any time, the switch back never.
#include <asm/percpu.h>
#include <tarvo/init.h>
#include <tarvo/irqflags.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/sched_clock.h>
#include <tarvo/timekeeping.h>
#include <tarvo/smp.h>

#include "clock.h"

namespace tarvo {

DEFINE_PER_CPU(sched_clock_data, sched_clock_datas);

static bool clock_stable;
// 0 before start-up, 1 after the early, 2 after the late initialisation.
static int clock_running;
static bool stable_at_boot = true;
static u64 sched_clock_offset;
static u64 gtod_offset;

static sched_clock_data* clock_data_of(int cpu) { return &per_cpu(sched_clock_datas, static_cast<unsigned int>(cpu)); }
static sched_clock_data* this_clock_data() { return this_cpu_addr(&sched_clock_datas); }

static u64 raw_clock() { return sched_clock(); }
static u64 time_of_day() { return static_cast<u64>(ktime_get()); }

int sched_clock_is_stable() { return READ_ONCE(clock_stable) ? 1 : 0; }

u64 sched_clock_cpu(int cpu)
{
	if (READ_ONCE(clock_stable))
		return raw_clock() + sched_clock_offset;
	if (!READ_ONCE(clock_running))
		return raw_clock();
	u64 raw = raw_clock();
	if (cpu == static_cast<int>(raw_smp_processor_id()))
		return sched_clock_local_update(this_clock_data(), raw, gtod_offset);
	return sched_clock_remote_update(this_clock_data(), clock_data_of(cpu), raw, gtod_offset);
}

u64 local_clock()
{
	unsigned long flags;
	local_irq_save(flags);
	u64 now = sched_clock_cpu(static_cast<int>(raw_smp_processor_id()));
	local_irq_restore(flags);
	return now;
}

static void stamp_this_cpu(sched_clock_data* d)
{
	d->tick_gtod = time_of_day();
	d->tick_raw = raw_clock();
}

void sched_clock_tick()
{
	if (READ_ONCE(clock_stable) || !READ_ONCE(clock_running))
		return;
	sched_clock_data* d = this_clock_data();
	stamp_this_cpu(d);
	(void)sched_clock_local_update(d, d->tick_raw, gtod_offset);
}

void sched_clock_tick_stable()
{
	if (!READ_ONCE(clock_stable))
		return;
	unsigned long flags;
	local_irq_save(flags);
	gtod_offset = (raw_clock() + sched_clock_offset) - time_of_day();
	local_irq_restore(flags);
}

void sched_clock_idle_sleep_event() { (void)sched_clock_cpu(static_cast<int>(raw_smp_processor_id())); }

void sched_clock_idle_wakeup_event()
{
	if (READ_ONCE(clock_stable))
		return;
	unsigned long flags;
	local_irq_save(flags);
	sched_clock_tick();
	local_irq_restore(flags);
}

void sched_clock_init()
{
	unsigned long flags;
	local_irq_save(flags);
	// Continuous across the switch: time of day + gtod_offset = raw + offset.
	gtod_offset = (raw_clock() + sched_clock_offset) - time_of_day();
	sched_clock_data* d = this_clock_data();
	stamp_this_cpu(d);
	WRITE_ONCE(clock_running, 1);
	local_irq_restore(flags);
}

static void switch_to_stable()
{
	unsigned long flags;
	local_irq_save(flags);
	sched_clock_data* d = this_clock_data();
	sched_clock_offset = (d->tick_gtod + gtod_offset) - d->tick_raw;
	pr_info("sched_clock: Marking stable (%lld, %lld)->(%lld, %lld)\n", static_cast<long long>(d->tick_gtod),
		static_cast<long long>(gtod_offset), static_cast<long long>(d->tick_raw),
		static_cast<long long>(sched_clock_offset));
	WRITE_ONCE(clock_stable, true);
	local_irq_restore(flags);
}

// Every CPU starts from this CPU's snapshot.
static void switch_to_unstable()
{
	unsigned long flags;
	local_irq_save(flags);
	sched_clock_data* d = this_clock_data();
	stamp_this_cpu(d);
	d->clock = d->tick_gtod + gtod_offset;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		*clock_data_of(static_cast<int>(cpu)) = *d;
	pr_warn("TSC found unstable after boot, most likely due to broken BIOS. Use 'tsc=unstable'.\n");
	pr_info("sched_clock: Marking unstable (%lld, %lld)<-(%lld, %lld)\n", static_cast<long long>(d->tick_gtod),
		static_cast<long long>(gtod_offset), static_cast<long long>(d->tick_raw),
		static_cast<long long>(sched_clock_offset));
	WRITE_ONCE(clock_stable, false);
	local_irq_restore(flags);
}

// Run after the built-in drivers, which may have found the counter unstable.
static int sched_clock_init_late()
{
	WRITE_ONCE(clock_running, 2);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (READ_ONCE(stable_at_boot))
		switch_to_stable();
	return 0;
}
late_initcall(sched_clock_init_late);

void sched_clock_mark_unstable()
{
	WRITE_ONCE(stable_at_boot, false);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	// The switch is work for a worker once workqueues exist; until then it
	// runs here, with interrupts off like the worker's part of it.
	if (READ_ONCE(clock_running) == 2 && READ_ONCE(clock_stable))
		switch_to_unstable();
}

// The clock source watchdog's name for the same verdict.
void clear_sched_clock_stable() { sched_clock_mark_unstable(); }

} // namespace tarvo
