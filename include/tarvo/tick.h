// The tick: each CPU's 100 Hz heartbeat, first driven directly by its tick
// device's interrupt (periodic), then, once the clock source allows high
// resolution, emulated by a per-CPU hrtimer on a one-shot device. One CPU
// at a time holds the jiffies duty and advances jiffies and wall time; any
// CPU takes it over after seeing jiffies stalled for 5 of its own ticks.
// The tick never stops while a CPU is online (no tickless idle).
//
// Broadcast: CPUs whose tick devices stop in deep idle get their tick from
// one global broadcast device, in periodic or one-shot mode.
#pragma once

#include <tarvo/clockchips.h>
#include <tarvo/hrtimer.h>

namespace tarvo {

enum tick_mode : int {
	TICK_MODE_PERIODIC = 0,
	TICK_MODE_ONESHOT = 1,
};

struct tick_slot {
	clockevent_device* device; // the CPU's tick device, or null
	tick_mode mode;
};

// tick_jiffies_owner until the first tick device is set up.
constexpr int TICK_OWNER_BOOT = -2;
constexpr int TICK_OWNER_NONE = -1;

// flags of tick_hrtimer_state.
constexpr unsigned long TICK_STATE_INIDLE = 0x01;
constexpr unsigned long TICK_STATE_TICK_STOPPED = 0x02;
constexpr unsigned long TICK_STATE_NOHZ_ACTIVE = 0x10;
constexpr unsigned long TICK_STATE_HIGHRES = 0x20;

// Per-CPU tick state. Without tickless idle only flags (HIGHRES),
// stalled_ticks, last_tick_jiffies, the timer, next_tick and check_clocks
// ever change; the idle fields stay 0 for the timer report.
struct tick_hrtimer_state {
	unsigned long flags;
	u32 stalled_ticks;
	unsigned long last_tick_jiffies;
	hrtimer sched_timer;
	ktime_t last_tick;
	ktime_t next_tick;
	unsigned long idle_jiffies;
	ktime_t idle_waketime;
	u32 got_idle_tick;
	u32 nohz_word0;
	ktime_t idle_entrytime;
	unsigned long last_jiffies;
	u64 nohz_word1;
	u64 nohz_word2;
	u64 next_timer;
	ktime_t idle_expires;
	unsigned long idle_calls;
	unsigned long idle_sleeps;
	ktime_t idle_exittime;
	ktime_t idle_sleeptime;
	ktime_t iowait_sleeptime;
	u32 nohz_word3;
	unsigned long check_clocks; // bit 0: re-check the one-shot switch
};

extern int tick_jiffies_owner;
extern int sched_skew_tick;

// Offered devices (clockevent_lock held) and the unbind path.
void tick_offer_device(clockevent_device* dev);
[[nodiscard]] bool tick_device_preferred(clockevent_device* curdev, clockevent_device* newdev);
void tick_install_device(clockevent_device* dev);

// Event handlers.
void tick_periodic_handler(clockevent_device* dev);
hrtimer_restart tick_hrtimer_handler(hrtimer* timer);

// One-shot support for the high-resolution timers.
int tick_program_next(ktime_t expires, bool force);
[[nodiscard]] bool tick_oneshot_possible(bool allow);
int tick_switch_to_oneshot(void (*handler)(clockevent_device* dev));
int tick_enter_highres();
void tick_start_hrtimer_tick(bool hres);
[[nodiscard]] bool tick_oneshot_active();
[[nodiscard]] bool tick_oneshot_available();

// Notifications: the clock source or a tick device changed.
void tick_clock_changed();
void tick_device_changed();

// Hot-plug and power.
int tick_cpu_dying_handover(unsigned int dying_cpu);
void tick_assert_duty_released();
void tick_slot_shutdown(unsigned int cpu);
void tick_hrtimer_dying(unsigned int cpu);
void tick_local_suspend();
void tick_local_resume();
void tick_suspend();
void tick_resume();

// An interrupt arrived while the CPU was idle.
void tick_irq_enter_hook();

[[nodiscard]] tick_slot* tick_slot_of(unsigned int cpu);
[[nodiscard]] tick_hrtimer_state* tick_hrtimer_state_of(unsigned int cpu);
// When jiffies must next advance (monotonic ns).
[[nodiscard]] ktime_t tick_next_due_read();
// Advances jiffies by the ticks that passed on the clock but whose tick did
// not run yet (one-shot mode only; interrupts may be on).
void tick_jiffies_catch_up();

// Broadcast. Modes of tick_broadcast_control and states of
// tick_broadcast_oneshot_control.
enum tick_broadcast_mode : int {
	TICK_BROADCAST_OFF = 0,
	TICK_BROADCAST_ON = 1,
	TICK_BROADCAST_FORCE = 2,
};
enum tick_broadcast_state : int {
	TICK_BROADCAST_EXIT = 0,
	TICK_BROADCAST_ENTER = 1,
};

void tick_broadcast_control(tick_broadcast_mode mode);
[[nodiscard]] int tick_broadcast_oneshot_control(tick_broadcast_state state);
[[nodiscard]] int tick_receive_broadcast_event();
[[nodiscard]] bool bc_cpu_forced();
void bc_startup_init();

// Used by the tick layer.
[[nodiscard]] bool bc_device_uses_broadcast(clockevent_device* dev, int cpu);
void bc_install_device(clockevent_device* dev, int cpu);
void bc_switch_to_oneshot();
[[nodiscard]] bool bc_oneshot_active();
[[nodiscard]] bool bc_oneshot_available();
void bc_cpu_offline(unsigned int cpu);
void bc_suspend();
void bc_resume();
[[nodiscard]] bool bc_resume_check();
[[nodiscard]] int bc_update_freq(clockevent_device* dev, u32 freq);
void bc_pull_from_dead_cpu(unsigned int cpu);
void bc_irq_enter();

// Diagnostics.
[[nodiscard]] tick_slot* bc_slot();
[[nodiscard]] const cpumask* bc_cpus_mask();
[[nodiscard]] const cpumask* bc_oneshot_mask();

} // namespace tarvo
