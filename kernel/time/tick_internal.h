// What the clock-event core, the tick and broadcast share.
#pragma once

#include <tarvo/clockchips.h>
#include <tarvo/seqcount.h>
#include <tarvo/spinlock.h>
#include <tarvo/tick.h>

namespace tarvo {

// Guards the device lists and every state change of the tick layer
// (interrupts off).
extern spinlock_t clockevent_lock;

// The jiffies duty's state.
extern spinlock_t jiffies_update_lock;
extern seqcount_t jiffies_update_seq;

// tick_next_due: a plain acquire read (under the jiffies lock or for the
// lock-free first check) and the release store of the writer.
[[nodiscard]] ktime_t tick_next_due_acquire();
void tick_next_due_set(ktime_t next);
// Whether the interrupted frame was in user mode (no frame: kernel).
[[nodiscard]] int tick_user_tick();

// Slot set-up and periodic start (clockevent_lock held).
void tick_slot_setup(tick_slot* slot, clockevent_device* newdev, int cpu, const cpumask* cpumask);
void tick_start_periodic(clockevent_device* dev, bool broadcast);
// One periodic tick step on this CPU.
void tick_periodic_step(int cpu);
// The one-shot resume of a slot.
void tick_resume_oneshot();
// The broadcast handlers (installed on devices by the tick layer).
void bc_periodic_handler(clockevent_device* dev);
void bc_setup_broadcast_ipi(clockevent_device* dev);
[[nodiscard]] bool tick_is_broadcast_device(const clockevent_device* dev);

// The files of the clockevents bus: a CPU's (cpu >= 0) or the broadcast
// device's (cpu < 0) current_device, and unbind_device.
ssize_t clockevent_current_show(int cpu, char* buf, size_t size);
ssize_t clockevent_unbind_store(int cpu, const char* buf, size_t count);

} // namespace tarvo
