// High-resolution timers: an hrtimer expires at a nanosecond time of one of
// four clocks (monotonic, real time, boot time, TAI). Each CPU keeps them in
// per-clock trees ordered by expiry and programs its clock-event device for
// the earliest; soft timers expire in the "HRTIMER" softirq instead of the
// hard interrupt.
//
// Lifetime: a timer is idle, enqueued (in one tree) or running (callback
// executing, not enqueued; it may be enqueued again meanwhile). `base`
// names the queue that holds or last held it; while the timer moves
// between CPUs it points at a shared placeholder, and lockers spin. The
// owning CPU record's lock guards the timer's node, state and base.
#pragma once

#include <tarvo/ktime.h>
#include <tarvo/seqcount.h>
#include <tarvo/spinlock.h>
#include <tarvo/timerqueue.h>

namespace tarvo {

struct hrtimer;
struct hrtimer_percpu;
struct hrtimer_clock_queue;
struct clockevent_device;
struct task_struct;

enum hrtimer_restart : int {
	HRTIMER_NORESTART = 0,
	HRTIMER_RESTART = 1,
};

// Mode bits.
enum hrtimer_mode : unsigned int {
	HRTIMER_MODE_ABS = 0x00,
	HRTIMER_MODE_REL = 0x01,
	HRTIMER_MODE_PINNED = 0x02,
	HRTIMER_MODE_SOFT = 0x04,
	HRTIMER_MODE_HARD = 0x08,
	HRTIMER_MODE_ABS_PINNED = HRTIMER_MODE_ABS | HRTIMER_MODE_PINNED,
	HRTIMER_MODE_REL_PINNED = HRTIMER_MODE_REL | HRTIMER_MODE_PINNED,
	HRTIMER_MODE_ABS_SOFT = HRTIMER_MODE_ABS | HRTIMER_MODE_SOFT,
	HRTIMER_MODE_REL_SOFT = HRTIMER_MODE_REL | HRTIMER_MODE_SOFT,
	HRTIMER_MODE_ABS_PINNED_SOFT = HRTIMER_MODE_ABS_PINNED | HRTIMER_MODE_SOFT,
	HRTIMER_MODE_REL_PINNED_SOFT = HRTIMER_MODE_REL_PINNED | HRTIMER_MODE_SOFT,
	HRTIMER_MODE_ABS_HARD = HRTIMER_MODE_ABS | HRTIMER_MODE_HARD,
	HRTIMER_MODE_REL_HARD = HRTIMER_MODE_REL | HRTIMER_MODE_HARD,
	HRTIMER_MODE_ABS_PINNED_HARD = HRTIMER_MODE_ABS_PINNED | HRTIMER_MODE_HARD,
	HRTIMER_MODE_REL_PINNED_HARD = HRTIMER_MODE_REL_PINNED | HRTIMER_MODE_HARD,
};

constexpr u8 HRTIMER_STATE_INACTIVE = 0x00;
constexpr u8 HRTIMER_STATE_ENQUEUED = 0x01;

struct hrtimer {
	timerqueue_node node; // node.expires: the hard expiry, the tree key
	ktime_t _softexpires; // earliest time the timer may run
	hrtimer_restart (*function)(hrtimer* timer);
	hrtimer_clock_queue* base;
	u8 state;
	u8 is_rel; // always 0 here
	u8 is_soft;
	u8 is_hard;
};
static_assert(sizeof(hrtimer) == 64);

// A timer that wakes a sleeping task; task is null once woken.
struct hrtimer_wait_record {
	hrtimer timer;
	task_struct* task;
};

// The eight queues of a CPU: hard monotonic, real time, boot time, TAI,
// then the same four for soft timers.
enum hrtimer_queue_index : unsigned int {
	HRTIMER_BASE_MONOTONIC,
	HRTIMER_BASE_REALTIME,
	HRTIMER_BASE_BOOTTIME,
	HRTIMER_BASE_TAI,
	HRTIMER_BASE_MONOTONIC_SOFT,
	HRTIMER_BASE_REALTIME_SOFT,
	HRTIMER_BASE_BOOTTIME_SOFT,
	HRTIMER_BASE_TAI_SOFT,
	HRTIMER_MAX_CLOCK_BASES,
};
constexpr unsigned int HRTIMER_ACTIVE_HARD = 0x0f;
constexpr unsigned int HRTIMER_ACTIVE_SOFT = 0xf0;
constexpr unsigned int HRTIMER_ACTIVE_ALL = 0xff;

struct hrtimer_clock_queue {
	hrtimer_percpu* cpu_base;
	unsigned int index;
	clockid_t clockid;
	seqcount_t seq; // bumped by 2 (through odd) around a change of running
	hrtimer* running; // whose callback runs now
	timerqueue_head active;
	ktime_t (*get_time)();
	ktime_t offset; // added to monotonic time to give this clock
};
static_assert(sizeof(hrtimer_clock_queue) == 64);

// flags of hrtimer_percpu.
constexpr unsigned int HRTIMER_CPU_HRES_ACTIVE = 0x01;
constexpr unsigned int HRTIMER_CPU_IN_HRTIRQ = 0x02;
constexpr unsigned int HRTIMER_CPU_HANG_DETECTED = 0x04;
constexpr unsigned int HRTIMER_CPU_SOFTIRQ_ACTIVATED = 0x08;
constexpr unsigned int HRTIMER_CPU_ONLINE = 0x10;

struct hrtimer_percpu {
	spinlock_t lock; // guards the record, its queues and their timers
	unsigned int cpu;
	unsigned int active_bases; // bit i: queue i holds timers
	unsigned int clock_was_set_seq;
	unsigned int flags;
	unsigned int nr_events;
	u16 nr_retries;
	u16 nr_hangs;
	unsigned int max_hang_time;
	ktime_t expires_next; // programmed device expiry; KTIME_MAX when none
	hrtimer* next_timer;
	ktime_t softirq_expires_next;
	hrtimer* softirq_next_timer;
	hrtimer_clock_queue clock_base[HRTIMER_MAX_CLOCK_BASES];
};

// Nanoseconds per step of the timers: one tick until the first CPU enters
// high-resolution mode, then 1.
extern unsigned int hrtimer_resolution;

void hrtimer_init(hrtimer* timer, clockid_t clock_id, hrtimer_mode mode);
void hrtimer_init_sleeper(hrtimer_wait_record* sl, clockid_t clock_id, hrtimer_mode mode);

void hrtimer_start_range_ns(hrtimer* timer, ktime_t tim, u64 range_ns, hrtimer_mode mode);
inline void hrtimer_start(hrtimer* timer, ktime_t tim, hrtimer_mode mode)
{
	hrtimer_start_range_ns(timer, tim, 0, mode);
}
void hrtimer_sleeper_start_expires(hrtimer_wait_record* sl, hrtimer_mode mode);

// Moves the expiry past now in whole intervals; the number of intervals.
// Never on an enqueued timer.
u64 hrtimer_forward(hrtimer* timer, ktime_t now, ktime_t interval);
u64 hrtimer_forward_now(hrtimer* timer, ktime_t interval);

// 0: neither enqueued nor running; 1: dequeued; -1: the callback runs now.
int hrtimer_try_to_cancel(hrtimer* timer);
// Waits out a running callback; never from the timer's own callback.
int hrtimer_cancel(hrtimer* timer);
// Enqueued or running; lock-free.
[[nodiscard]] bool hrtimer_active(const hrtimer* timer);

[[nodiscard]] inline bool hrtimer_is_queued(const hrtimer* timer)
{
	return READ_ONCE(timer->state) & HRTIMER_STATE_ENQUEUED;
}
[[nodiscard]] bool hrtimer_callback_running(const hrtimer* timer);

[[nodiscard]] ktime_t __hrtimer_get_remaining(const hrtimer* timer, bool adjust);
[[nodiscard]] inline ktime_t hrtimer_get_remaining(const hrtimer* timer) { return __hrtimer_get_remaining(timer, false); }

inline void hrtimer_set_expires(hrtimer* timer, ktime_t time)
{
	timer->node.expires = time;
	timer->_softexpires = time;
}
inline void hrtimer_set_expires_range_ns(hrtimer* timer, ktime_t time, u64 delta)
{
	timer->_softexpires = time;
	timer->node.expires = ktime_add_safe(time, static_cast<ktime_t>(delta));
}
inline void hrtimer_add_expires_ns(hrtimer* timer, u64 ns)
{
	timer->node.expires = ktime_add_safe(timer->node.expires, static_cast<ktime_t>(ns));
	timer->_softexpires = ktime_add_safe(timer->_softexpires, static_cast<ktime_t>(ns));
}
[[nodiscard]] inline ktime_t hrtimer_get_expires(const hrtimer* timer) { return timer->node.expires; }
[[nodiscard]] inline ktime_t hrtimer_get_softexpires(const hrtimer* timer) { return timer->_softexpires; }

// Whether the current CPU runs in high-resolution mode.
[[nodiscard]] bool hrtimer_hres_active();

// Internal entry points of the tick, the softirq, timekeeping, CPU
// hot-plug and the sleeping calls.
void hrtimer_expire_interrupt(clockevent_device* dev);
void hrtimer_tick_run();
void hrtimer_softirq_run();
void hrtimer_clock_was_set(unsigned int bases);
void hrtimer_clock_was_set_delayed();
void hrtimer_resume_local();
int hrtimer_cpu_prepare(unsigned int cpu);
int hrtimer_cpu_online_reset(unsigned int cpu);
int hrtimer_cpu_offline_move(unsigned int cpu);
void hrtimer_subsys_init();
// Sleeps until the time (absolute or relative to the clock); 0 when it
// passed, -ERESTARTNOHAND or -ERESTART_RESTARTBLOCK when a signal came.
long hrtimer_nanosleep_ns(ktime_t rqtp, hrtimer_mode mode, clockid_t clockid);
int hrtimer_do_nanosleep(hrtimer_wait_record* t, hrtimer_mode mode);

} // namespace tarvo
