// What drivers use of interrupts: installing and removing handlers
// (`irq_action`), enabling, disabling and synchronising lines, wake-up and
// suspend, autoprobing, affinity notifiers and spreading, and the deferred
// half of interrupt handling: softirqs and bottom-half control.
#pragma once

#include <tarvo/atomic.h>
#include <tarvo/bitops.h>
#include <tarvo/cpumask.h>
#include <tarvo/hardirq.h>
#include <tarvo/irq.h>
#include <tarvo/percpu.h>
#include <tarvo/seams/irq_stack.h>
#include <tarvo/workqueue.h>

namespace tarvo {

struct task_struct;
struct device;

// Handler results; ORed over a shared line's chain.
using irq_result_t = int;
constexpr irq_result_t IRQ_NONE = 0;	    // not mine
constexpr irq_result_t IRQ_HANDLED = 1;
constexpr irq_result_t IRQ_WAKE_THREAD = 2; // run the threaded handler

using irq_handler_t = irq_result_t (*)(unsigned int irq, void* dev_id);

// Request flags (irq_action::flags).
constexpr unsigned int IRQ_REQ_TRIGGER_MASK = 0x0000f; // 0: keep the line's type
constexpr unsigned int IRQ_REQ_SHARED = 0x00080;
constexpr unsigned int IRQ_REQ_PROBE_SHARED = 0x00100; // a sharing mismatch is expected: no message
constexpr unsigned int IRQ_REQ_TIMER_BIT = 0x00200;    // never polled
constexpr unsigned int IRQ_REQ_PERCPU = 0x00400;
constexpr unsigned int IRQ_REQ_NOBALANCE = 0x00800;
constexpr unsigned int IRQ_REQ_POLL = 0x01000; // polled by the misrouted-interrupt fixup
constexpr unsigned int IRQ_REQ_ONESHOT = 0x02000;
constexpr unsigned int IRQ_REQ_NO_SUSPEND = 0x04000;
constexpr unsigned int IRQ_REQ_FORCE_RESUME = 0x08000;
constexpr unsigned int IRQ_REQ_NO_THREAD = 0x10000;
constexpr unsigned int IRQ_REQ_EARLY_RESUME = 0x20000;
constexpr unsigned int IRQ_REQ_COND_SUSPEND = 0x40000;
constexpr unsigned int IRQ_REQ_NO_AUTOEN = 0x80000;
constexpr unsigned int IRQ_REQ_NO_DEBUG = 0x100000;
constexpr unsigned int IRQ_REQ_COND_ONESHOT = 0x200000;
constexpr unsigned int IRQ_REQ_TIMER = IRQ_REQ_TIMER_BIT | IRQ_REQ_NO_SUSPEND | IRQ_REQ_NO_THREAD;

// The number of a line that is not connected.
constexpr unsigned int IRQ_NOT_CONNECTED = 0x80000000;

// Thread flag bits (irq_action::thread_flags, atomic bit operations).
constexpr unsigned int ACTION_RUN_THREAD = 0;
constexpr unsigned int ACTION_WARNED = 1;
constexpr unsigned int ACTION_AFFINITY = 2;
constexpr unsigned int ACTION_FORCED_THREAD = 3;
constexpr unsigned int ACTION_READY = 4;

// One installed handler.
struct irq_action {
	irq_handler_t handler;
	void* dev_id; // identifies the action when freeing
	void __percpu* percpu_dev_id;
	irq_action* next;
	irq_handler_t thread_fn;
	task_struct* thread; // a reference is held
	irq_action* secondary; // second thread of forced threading
	unsigned int irq;
	unsigned int flags; // IRQ_REQ_*
	unsigned long thread_flags;
	unsigned long thread_mask; // this action's bit in oneshot_threads
	const char* name;
	void* proc_dir;
};

// Set by "threadirqs": primary handlers run in threads.
extern bool irq_threads_forced;

[[nodiscard]] int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
				       unsigned int flags, const char* name, void* dev_id);
[[nodiscard]] inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned int flags, const char* name,
				     void* dev_id)
{
	return request_threaded_irq(irq, handler, nullptr, flags, name, dev_id);
}

constexpr int IRQ_CONTEXT_HARD = 0;
constexpr int IRQ_CONTEXT_NESTED = 1;
[[nodiscard]] int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned int flags,
					  const char* name, void* dev_id);

// The action's name, or null when nothing was freed.
const void* free_irq(unsigned int irq, void* dev_id);

// Per-CPU-cookie lines.
[[nodiscard]] int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned int flags, const char* name,
				       void __percpu* percpu_dev_id);
[[nodiscard]] inline int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char* name,
					    void __percpu* percpu_dev_id)
{
	return __request_percpu_irq(irq, handler, 0, name, percpu_dev_id);
}
void free_percpu_irq(unsigned int irq, void __percpu* percpu_dev_id);
void enable_percpu_irq(unsigned int irq, unsigned int type);
void disable_percpu_irq(unsigned int irq);
bool irq_percpu_is_enabled(unsigned int irq);

// 1 when a request with these flags could succeed now, else 0.
int irq_check_and_report(unsigned int irq, unsigned int flags);

// Enable/disable depth: 0 = enabled. disable_irq and synchronize_irq may
// sleep; the others may run anywhere.
void disable_irq_nosync(unsigned int irq);
void disable_irq(unsigned int irq);
bool disable_hardirq(unsigned int irq);
void enable_irq(unsigned int irq);
bool synchronize_hardirq(unsigned int irq);
void synchronize_irq(unsigned int irq);
void irq_wake_thread(unsigned int irq, void* dev_id);

// NMI-delivered lines.
[[nodiscard]] int irq_request_nmi(unsigned int irq, irq_handler_t handler, unsigned int flags, const char* name,
				  void* dev_id);
const void* irq_free_nmi(unsigned int irq, void* dev_id);
void irq_enable_nmi(unsigned int irq);
void irq_disable_nmi_nosync(unsigned int irq);
[[nodiscard]] int irq_request_percpu_nmi(unsigned int irq, irq_handler_t handler, const char* name,
					 void __percpu* dev_id);
[[nodiscard]] int prepare_percpu_nmi(unsigned int irq);
void irq_teardown_percpu_nmi(unsigned int irq);
void irq_free_percpu_nmi(unsigned int irq, void __percpu* dev_id);
void irq_enable_percpu_nmi(unsigned int irq, unsigned int type);
void irq_disable_percpu_nmi(unsigned int irq);
// Architecture per-CPU set-up of a prepared action.
int irq_setup_percpu_action(unsigned int irq, irq_action* act);
void irq_remove_percpu_action(unsigned int irq, irq_action* act);

// Device-managed forms: freed when the device goes.
[[nodiscard]] int devm_request_threaded_irq(device* dev, unsigned int irq, irq_handler_t handler,
					    irq_handler_t thread_fn, unsigned int flags, const char* name,
					    void* dev_id);
[[nodiscard]] int devm_request_any_context_irq(device* dev, unsigned int irq, irq_handler_t handler,
					       unsigned int flags, const char* name, void* dev_id);
void devm_free_irq(device* dev, unsigned int irq, void* dev_id);

// Wake-up sources and controller line state.
int irq_set_irq_wake(unsigned int irq, unsigned int on);
inline int enable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 1); }
inline int disable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 0); }
int irq_get_irqchip_state(unsigned int irq, int which, bool* state);
int irq_set_irqchip_state(unsigned int irq, int which, bool value);

// System suspend (called by the power-management core).
void suspend_device_irqs();
void resume_device_irqs();
void irq_pm_early_resume(); // system-core resume of IRQ_REQ_EARLY_RESUME lines
void rearm_wake_irq(unsigned int irq);

// Autoprobing: which line a device raises.
unsigned long probe_irq_on();
unsigned int probe_irq_mask(unsigned long val);
int probe_irq_off(unsigned long val);

// Told of affinity changes of one interrupt (from a work item).
struct irq_affinity_notifier {
	unsigned int irq;
	int ref;	    // atomic reference count
	work_item work; // runs notify
	void (*notify)(irq_affinity_notifier* notify, const cpumask* mask);
	void (*release)(int* ref);
};
int irq_set_affinity_notifier(unsigned int irq, irq_affinity_notifier* notify);

// Spreading the vectors of a multi-vector device over the CPUs.
constexpr unsigned int IRQ_SPREAD_MAX_SETS = 4;

struct irq_spread_params {
	unsigned int head_vectors; // not spread, at the start
	unsigned int tail_vectors; // not spread, at the end
	unsigned int set_count;
	unsigned int set_size[IRQ_SPREAD_MAX_SETS];
	void (*set_calculator)(irq_spread_params* params, unsigned int spread_vectors);
	void* priv;
};

// One per vector: its CPU mask and whether the kernel manages it.
struct irq_affinity_entry {
	cpumask mask;
	u32 is_managed : 1;
};

// nvecs records owned by the caller (kfree), or null (nothing to spread,
// an invalid set count, or no memory).
irq_affinity_entry* irq_spread_affinity_masks(unsigned int nvecs, irq_spread_params* params);
unsigned int irq_spread_vector_count(unsigned int minvec, unsigned int maxvec, const irq_spread_params* params);
void irq_spread_default_sets(irq_spread_params* params, unsigned int spread_vectors);

// Softirqs: ten kinds, run on the CPU that raised them with hard interrupts
// enabled and further softirq processing excluded.
enum softirq_kind : unsigned int {
	SOFTIRQ_HI = 0,
	SOFTIRQ_TIMER = 1,
	SOFTIRQ_NET_TX = 2,
	SOFTIRQ_NET_RX = 3,
	SOFTIRQ_BLOCK = 4,
	SOFTIRQ_IRQ_POLL = 5, // never raised in this build
	SOFTIRQ_TASKLET = 6,
	SOFTIRQ_SCHED = 7,
	SOFTIRQ_HRTIMER = 8,
	SOFTIRQ_RCU = 9,
	NR_SOFTIRQS = 10,
};
extern const char* const softirq_names[NR_SOFTIRQS];

using softirq_handler_t = void (*)();

// Start-up only.
void softirq_register_handler(unsigned int index, softirq_handler_t handler);
// Hard interrupts off, this CPU; no wake-up.
void softirq_mark_pending(unsigned int index);
// Hard interrupts off; wakes this CPU's softirq thread when not in interrupt.
void softirq_raise_irqoff(unsigned int index);
void raise_softirq_irqsave(unsigned int index);
// Runs what is pending on this CPU, unless in interrupt.
void softirq_run_pending();
// This CPU's (or a CPU's) pending mask.
unsigned int softirq_pending();
unsigned int ksoftirqd_has_work(unsigned int cpu);
void ksoftirqd_run(unsigned int cpu);
void softirq_wake_thread();
// Per-CPU count of handler runs of one kind.
unsigned int softirq_stat(unsigned int cpu, unsigned int index);

// Bottom halves: disabling keeps softirqs from running on this CPU.
void _local_bh_enable();
void __local_bh_enable_ip(unsigned long ip, unsigned int count);
__always_inline void local_bh_disable()
{
	preempt_count_add(SOFTIRQ_DISABLE_UNIT);
	barrier();
}
__always_inline void local_bh_enable()
{
	__local_bh_enable_ip(reinterpret_cast<unsigned long>(__builtin_return_address(0)), SOFTIRQ_DISABLE_UNIT);
}

// Tasklets: a deferred function run in softirq context on the CPU that
// queued it, never on two CPUs at once and once per queueing however often
// it was queued before it ran. Owned by the user, usually embedded.
constexpr unsigned int TASKLET_QUEUED = 0;  // queued and not yet started
constexpr unsigned int TASKLET_RUNNING = 1; // running now

struct tasklet {
	tasklet* next;
	unsigned long state; // atomic bits TASKLET_*
	atomic_t count;	     // disable depth: runs only at 0
	bool callback_form;
	union {
		void (*callback)(tasklet* t);
		void (*func)(unsigned long data);
	};
	unsigned long data;
};

void tasklet_setup(tasklet* t, void (*callback)(tasklet* t));
void tasklet_init(tasklet* t, void (*func)(unsigned long data), unsigned long data);
// Append to this CPU's list and raise the kind; callers own the queued bit.
void __tasklet_schedule(tasklet* t);
void __tasklet_hi_schedule(tasklet* t);
inline void tasklet_schedule(tasklet* t)
{
	if (!test_and_set_bit(TASKLET_QUEUED, &t->state))
		__tasklet_schedule(t);
}
inline void tasklet_hi_schedule(tasklet* t)
{
	if (!test_and_set_bit(TASKLET_QUEUED, &t->state))
		__tasklet_hi_schedule(t);
}
inline bool tasklet_trylock(tasklet* t) { return !test_and_set_bit(TASKLET_RUNNING, &t->state); }
void tasklet_unlock(tasklet* t);
// Until the tasklet is not running: sleeping, or spinning in atomic context.
void tasklet_unlock_wait(tasklet* t);
void tasklet_unlock_spin_wait(tasklet* t);
inline void tasklet_disable_nosync(tasklet* t)
{
	atomic_inc(&t->count);
	smp_mb__after_atomic();
}
inline void tasklet_disable(tasklet* t)
{
	tasklet_disable_nosync(t);
	tasklet_unlock_wait(t);
	smp_mb();
}
inline void tasklet_enable(tasklet* t)
{
	smp_mb__before_atomic();
	atomic_dec(&t->count);
}
// Waits until neither queued nor running and leaves it unqueued; may sleep.
void tasklet_kill(tasklet* t);

// Start-up: empty tasklet lists and the two tasklet handlers.
void softirq_start_up();
// CPU hot-plug teardown ("softirq:dead"): this CPU takes a dead CPU's tasklets.
int softirq_take_tasklets(unsigned int dead_cpu);

// The text of /proc/interrupts: every listed interrupt with handlers and
// the architecture's per-CPU rows.
struct seq_file;
int show_interrupts(seq_file* m);

} // namespace tarvo
