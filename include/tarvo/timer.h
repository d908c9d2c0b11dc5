// Low-resolution timers: a timer_list expires at a jiffies value and runs
// its callback from the "TIMER" softirq of the CPU whose wheel holds it.
//
// Lifetime: a timer is idle (on no wheel) or pending (in one bucket of one
// wheel). While its callback runs it is idle and its wheel records it as
// running, so timer_delete_sync() can wait for it. After timer_shutdown*()
// the callback is null and every arm request is ignored until the timer is
// set up again. The wheel's lock guards `entry` and `flags` of a pending
// timer.
#pragma once

#include <tarvo/container_of.h>
#include <tarvo/hlist.h>
#include <tarvo/jiffies.h>

namespace tarvo {

struct timer_list;
using timer_func_t = void (*)(timer_list* timer);

struct timer_list {
	hlist_node entry; // back-link null while not pending
	unsigned long expires; // jiffies
	timer_func_t function; // null after shutdown
	u32 flags;	       // TIMER_* below; guarded by the holding wheel's lock
};

// flags: the CPU whose wheel holds (or last held) the timer, states, and
// the bucket index.
constexpr u32 TIMER_CPUMASK = 0x0003ffff;
constexpr u32 TIMER_MIGRATING = 0x00040000;
constexpr u32 TIMER_BASEMASK = TIMER_CPUMASK | TIMER_MIGRATING;
constexpr u32 TIMER_DEFERRABLE = 0x00080000;
constexpr u32 TIMER_PINNED = 0x00100000;
constexpr u32 TIMER_IRQSAFE = 0x00200000; // the callback runs with interrupts off
constexpr u32 TIMER_INIT_FLAGS = TIMER_DEFERRABLE | TIMER_PINNED | TIMER_IRQSAFE;
constexpr unsigned int TIMER_ARRAYSHIFT = 22;
constexpr u32 TIMER_ARRAYMASK = 0xffc00000;

// Sets the callback, clears pending state and stamps the current CPU; only
// the TIMER_INIT_FLAGS bits may be given. name and key are not used.
void init_timer_key(timer_list* timer, timer_func_t func, unsigned int flags, const char* name, void* key);

inline void timer_setup(timer_list* timer, timer_func_t func, unsigned int flags)
{
	init_timer_key(timer, func, flags, nullptr, nullptr);
}

// The record that holds a timer, from the callback's argument.
#define timer_container_of(var, timer, member) container_of(timer, __typeof__(*(var)), member)

[[nodiscard]] inline bool timer_pending(const timer_list* timer) { return !hlist_unhashed_lockless(&timer->entry); }

// Arm an idle timer for timer->expires (a pending one is a warning).
void add_timer(timer_list* timer);
void add_timer_local(timer_list* timer);
void add_timer_global(timer_list* timer);
void add_timer_on(timer_list* timer, int cpu);
// 1 when the timer was pending (modified), 0 when it was idle (started).
int mod_timer(timer_list* timer, unsigned long expires);
// As mod_timer, but only a pending timer is touched.
int mod_timer_pending(timer_list* timer, unsigned long expires);
// As mod_timer, but a pending timer only ever moves earlier.
int timer_reduce(timer_list* timer, unsigned long expires);
// 1 when a pending timer was removed; does not wait for its callback.
int timer_delete(timer_list* timer);
// -1 when the callback runs now, else as timer_delete.
int try_to_del_timer_sync(timer_list* timer);
// Returns with the timer neither pending nor running anywhere. Never from
// the timer's own callback.
int timer_delete_sync(timer_list* timer);
int timer_shutdown(timer_list* timer);
int timer_shutdown_sync(timer_list* timer);

// Rounding for timers whose precise expiry does not matter, so that they
// expire together on whole seconds.
[[nodiscard]] unsigned long __round_jiffies(unsigned long j, int cpu);
[[nodiscard]] unsigned long __round_jiffies_relative(unsigned long j, int cpu);
[[nodiscard]] unsigned long round_jiffies(unsigned long j);
[[nodiscard]] unsigned long round_jiffies_relative(unsigned long j);
[[nodiscard]] unsigned long __round_jiffies_up(unsigned long j, int cpu);
[[nodiscard]] unsigned long __round_jiffies_up_relative(unsigned long j, int cpu);
[[nodiscard]] unsigned long round_jiffies_up(unsigned long j);
[[nodiscard]] unsigned long round_jiffies_up_relative(unsigned long j);

// Sleeps: the whole time uninterruptibly; interruptibly, returning the
// milliseconds left when a signal ended the sleep.
void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);

// The on-stack record of a timed sleep: the timer wakes the task.
struct task_struct;
struct timeout_sleeper {
	timer_list timer;
	task_struct* task;
};
void schedule_timeout_wake(timer_list* timer);

// The tick's per-CPU work (user_tick: the tick interrupted user mode).
void timer_tick_update(int user_tick);
// The "TIMER" softirq handler.
void timer_softirq_run();
// Start-up and CPU hot-plug steps.
void timer_wheel_init();
int timer_cpu_prepare(unsigned int cpu);
int timer_cpu_dead(unsigned int cpu);

} // namespace tarvo
