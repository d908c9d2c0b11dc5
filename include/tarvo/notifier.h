// Notifier chains: priority-ordered lists of callbacks told about an event.
// Higher priority runs first; equal priorities run in registration order.
//
// Atomic chains may be called from any context: the walk runs under RCU,
// registration takes the chain's spinlock with interrupts off, and
// unregistration waits for a grace period before the caller may free the
// block. Blocking chains run in process context: the walk holds the chain's
// rwsem for reading (callbacks may sleep), registration holds it for
// writing. Raw chains leave all protection to the caller.
#pragma once

#include <tarvo/rwsem.h>
#include <tarvo/spinlock.h>

namespace tarvo {

struct notifier_block;
using notifier_fn_t = int (*)(notifier_block* nb, unsigned long action, void* data);

struct notifier_block {
	notifier_fn_t notifier_call;
	notifier_block* next; // RCU-published
	int priority;
};

struct atomic_notifier_head {
	spinlock_t lock; // serialises register and unregister
	notifier_block* head;
};

struct blocking_notifier_head {
	rw_semaphore rwsem; // readers walk, writers change the list
	notifier_block* head;
};

struct raw_notifier_head {
	notifier_block* head;
};

#define ATOMIC_NOTIFIER_INIT(name) { __SPIN_LOCK_UNLOCKED(name.lock), nullptr }
#define ATOMIC_NOTIFIER_HEAD(name) ::tarvo::atomic_notifier_head name = ATOMIC_NOTIFIER_INIT(name)
#define BLOCKING_NOTIFIER_INIT(name) { __RWSEM_INITIALIZER(name.rwsem), nullptr }
#define BLOCKING_NOTIFIER_HEAD(name) ::tarvo::blocking_notifier_head name = BLOCKING_NOTIFIER_INIT(name)
#define RAW_NOTIFIER_INIT(name) { nullptr }
#define RAW_NOTIFIER_HEAD(name) ::tarvo::raw_notifier_head name = RAW_NOTIFIER_INIT(name)

// Callback results; bit 15 stops the walk.
constexpr int NOTIFY_DONE = 0x0000;
constexpr int NOTIFY_OK = 0x0001;
constexpr int NOTIFY_STOP_MASK = 0x8000;
constexpr int NOTIFY_BAD = NOTIFY_STOP_MASK | 0x0002;
constexpr int NOTIFY_STOP = NOTIFY_OK | NOTIFY_STOP_MASK;

// An error number e travels as 0x8000 | (1 - e).
constexpr int notifier_from_errno(int err) { return err ? NOTIFY_STOP_MASK | (NOTIFY_OK - err) : NOTIFY_OK; }

constexpr int notifier_to_errno(int ret)
{
	ret &= ~NOTIFY_STOP_MASK;
	return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

[[nodiscard]] int atomic_notifier_chain_register(atomic_notifier_head* nh, notifier_block* nb);
[[nodiscard]] int atomic_notifier_chain_register_unique_prio(atomic_notifier_head* nh, notifier_block* nb);
[[nodiscard]] int atomic_notifier_chain_unregister(atomic_notifier_head* nh, notifier_block* nb);
int atomic_notifier_call_chain(atomic_notifier_head* nh, unsigned long val, void* v);
[[nodiscard]] bool atomic_notifier_chain_is_empty(atomic_notifier_head* nh);

[[nodiscard]] int blocking_notifier_chain_register(blocking_notifier_head* nh, notifier_block* nb);
[[nodiscard]] int blocking_notifier_chain_register_unique_prio(blocking_notifier_head* nh, notifier_block* nb);
[[nodiscard]] int blocking_notifier_chain_unregister(blocking_notifier_head* nh, notifier_block* nb);
int blocking_notifier_call_chain(blocking_notifier_head* nh, unsigned long val, void* v);

[[nodiscard]] int raw_notifier_chain_register(raw_notifier_head* nh, notifier_block* nb);
[[nodiscard]] int raw_notifier_chain_unregister(raw_notifier_head* nh, notifier_block* nb);
int raw_notifier_call_chain(raw_notifier_head* nh, unsigned long val, void* v);
int raw_notifier_call_chain_robust(raw_notifier_head* nh, unsigned long val_up, unsigned long val_down, void* v);

// The die chain: an atomic chain that trap handlers call.
struct pt_regs;

struct die_args {
	pt_regs* regs;
	const char* str;
	long err;
	int trapnr;
	int signr;
};

[[nodiscard]] int register_die_notifier(notifier_block* nb);
[[nodiscard]] int unregister_die_notifier(notifier_block* nb);
int notify_die_chain(unsigned long val, const char* str, pt_regs* regs, long err, int trap, int sig);

} // namespace tarvo
