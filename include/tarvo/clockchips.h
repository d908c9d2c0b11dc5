// Clock-event devices: programmable timers that raise an interrupt at a
// requested time (local APIC timer, HPET, PIT, the broadcast hrtimer).
// Drivers fill a clockevent_device and register it; the core converts
// between nanoseconds and device cycles, switches device states and offers
// each device to the tick layer, which makes it a CPU's tick device, the
// broadcast device, or leaves it on the list.
//
// The core owns `state`, `next_expiry`, `retry_count` and `list`. All state
// and list changes happen under clockevent_lock with interrupts off, or on
// the owning CPU with interrupts off (programming); clockevent_mutex
// serialises unbinding.
#pragma once

#include <tarvo/cpumask.h>
#include <tarvo/ktime.h>
#include <tarvo/list.h>

namespace tarvo {

struct module;

enum clock_event_state : int {
	CE_DETACHED = 0,
	CE_SHUTDOWN = 1,
	CE_PERIODIC = 2,
	CE_ONESHOT = 3,
	CE_ONESHOT_STOPPED = 4,
};

// features
constexpr unsigned int CE_FEAT_PERIODIC = 0x01;
constexpr unsigned int CE_FEAT_ONESHOT = 0x02;
constexpr unsigned int CE_FEAT_KTIME = 0x04; // programmed with absolute times
constexpr unsigned int CE_FEAT_STOPS_IN_IDLE = 0x08; // needs broadcast in deep idle
constexpr unsigned int CE_FEAT_DUMMY = 0x10; // placeholder served by broadcast
constexpr unsigned int CE_FEAT_DYNIRQ = 0x20; // interrupt affinity may follow the CPU to wake
constexpr unsigned int CE_FEAT_PERCPU = 0x40;
constexpr unsigned int CE_FEAT_HRTIMER = 0x80; // emulated by an hrtimer

struct clockevent_device {
	void (*handler)(clockevent_device* dev); // installed by the tick layer
	int (*program_delta)(unsigned long cycles, clockevent_device* dev);
	int (*program_time)(ktime_t expires, clockevent_device* dev);
	ktime_t next_expiry; // KTIME_MAX when none
	u64 max_delta_ns;
	u64 min_delta_ns; // may grow at run time
	u32 mult;	  // cycles = (ns x mult) >> shift
	u32 shift;
	clock_event_state state;
	unsigned int features;
	unsigned long retry_count;

	int (*enter_periodic)(clockevent_device* dev);
	int (*enter_oneshot)(clockevent_device* dev);
	int (*enter_oneshot_stopped)(clockevent_device* dev);
	int (*enter_shutdown)(clockevent_device* dev);
	int (*resume_tick)(clockevent_device* dev);

	void (*broadcast_ipi)(const struct cpumask* mask);
	void (*suspend)(clockevent_device* dev);
	void (*resume)(clockevent_device* dev);
	unsigned long min_delta_cycles;
	unsigned long max_delta_cycles;
	const char* name;
	int rating;
	int irq; // negative when none
	int bound_cpu;
	const struct cpumask* cpumask;
	list_links list;
	module* owner;
};

[[nodiscard]] inline bool clockevent_state_detached(const clockevent_device* dev) { return dev->state == CE_DETACHED; }
[[nodiscard]] inline bool clockevent_state_shutdown(const clockevent_device* dev) { return dev->state == CE_SHUTDOWN; }
[[nodiscard]] inline bool clockevent_state_periodic(const clockevent_device* dev) { return dev->state == CE_PERIODIC; }
[[nodiscard]] inline bool clockevent_state_oneshot(const clockevent_device* dev) { return dev->state == CE_ONESHOT; }
[[nodiscard]] inline bool clockevent_state_oneshot_stopped(const clockevent_device* dev)
{
	return dev->state == CE_ONESHOT_STOPPED;
}

void clockevents_register_device(clockevent_device* dev);
void clockevents_config_and_register(clockevent_device* dev, u32 freq, unsigned long min_delta,
				     unsigned long max_delta);
void clockevent_configure(clockevent_device* dev, u32 freq);
// Cycles to ns, rounded up, at least 1000.
[[nodiscard]] u64 clockevent_delta2ns(unsigned long latch, clockevent_device* dev);
[[nodiscard]] int clockevent_update_freq(clockevent_device* dev, u32 freq);
[[nodiscard]] int clockevent_update_freq_locked(clockevent_device* dev, u32 freq);

void clockevent_set_state(clockevent_device* dev, clock_event_state state);
void clockevent_stop(clockevent_device* dev);
// 0, or -ETIME for a time that passed (without force) or a device that
// keeps refusing.
int clockevent_program(clockevent_device* dev, ktime_t expires, bool force);
int clockevent_tick_resume(clockevent_device* dev);
void clockevent_exchange(clockevent_device* old_dev, clockevent_device* new_dev);
[[nodiscard]] int clockevents_unbind_device(clockevent_device* dev, int cpu);
void clockevents_suspend_all();
void clockevents_resume_all();
void tick_dead_cpu_cleanup(unsigned int cpu);
void clockevent_noop_handler(clockevent_device* dev);

// The mask of exactly one CPU (for devices bound to it).
[[nodiscard]] const struct cpumask* cpumask_of_cpu(unsigned int cpu);

// The broadcast device emulated by an hrtimer.
int bc_hrtimer_setup();

} // namespace tarvo
