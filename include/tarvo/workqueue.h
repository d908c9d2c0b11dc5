// Work items: functions run later in process context by kernel worker
// threads. Callers embed a `work_item` (or a `delayed_work`, or an
// `rcu_work`) in their records and queue it on a `workqueue`; the queue
// routes it to a pool of workers, which run it.
//
// The item's whole state is one word (`work_item::data`): bit 0 pending;
// bit 1 inactive; bit 2 queued, the word then holding the link pointer
// (bits 8-63) and the flush colour (bits 4-7); bit 3 linked to the barrier
// behind it. Off queue: bit 4 last ran on a bottom-half pool, bits 5-20
// the disable count, bits 21-51 the last pool's identifier.
#pragma once

#include <tarvo/list.h>
#include <tarvo/rcupdate.h>
#include <tarvo/timer.h>
#include <tarvo/types.h>

namespace tarvo {

struct work_item;
struct workqueue;
using work_func_t = void (*)(work_item* work);

constexpr unsigned long WORK_PENDING = 1UL << 0;
constexpr unsigned long WORK_INACTIVE = 1UL << 1;
constexpr unsigned long WORK_PWQ = 1UL << 2;
constexpr unsigned long WORK_LINKED = 1UL << 3;
constexpr unsigned int WORK_COLOR_SHIFT = 4;
constexpr unsigned int WORK_NR_COLORS = 16;
constexpr unsigned int WORK_PWQ_SHIFT = 8;
constexpr unsigned long WORK_OFFQ_BH = 1UL << 4;
constexpr unsigned int WORK_OFFQ_DISABLE_SHIFT = 5;
constexpr unsigned long WORK_OFFQ_DISABLE_MAX = 0xffff;
constexpr unsigned int WORK_OFFQ_POOL_SHIFT = 21;
constexpr unsigned long WORK_OFFQ_POOL_NONE = 0x7fffffff;
constexpr unsigned long WORK_DATA_INIT = WORK_OFFQ_POOL_NONE << WORK_OFFQ_POOL_SHIFT;

// As a CPU argument: no preference.
constexpr int WORK_CPU_ANY = 512;

struct work_item {
	unsigned long data; // atomic; see above
	list_links entry;   // empty while not queued
	work_func_t func;
};

struct delayed_work {
	work_item work;
	timer_list timer; // runs delayed_work_timer_fn
	workqueue* wq;
	int cpu;
};

struct rcu_work {
	work_item work;
	rcu_head rcu;
	workqueue* wq;
};

void delayed_work_timer_fn(timer_list* timer);

inline void INIT_WORK(work_item* work, work_func_t func)
{
	work->data = WORK_DATA_INIT;
	INIT_LIST_HEAD(&work->entry);
	work->func = func;
}
// A statically initialised item.
#define DECLARE_WORK(name, fn) \
	::tarvo::work_item name = { ::tarvo::WORK_DATA_INIT, LIST_HEAD_INIT(name.entry), (fn) }

inline void INIT_DELAYED_WORK(delayed_work* dwork, work_func_t func)
{
	INIT_WORK(&dwork->work, func);
	timer_setup(&dwork->timer, delayed_work_timer_fn, 0);
	dwork->wq = nullptr;
	dwork->cpu = 0;
}
inline void INIT_RCU_WORK(rcu_work* rwork, work_func_t func)
{
	INIT_WORK(&rwork->work, func);
	rwork->wq = nullptr;
}
inline delayed_work* to_delayed_work(work_item* work) { return entry_of(work, delayed_work, work); }
inline rcu_work* to_rcu_work(work_item* work) { return entry_of(work, rcu_work, work); }
inline bool work_pending(const work_item* work) { return __atomic_load_n(&work->data, __ATOMIC_RELAXED) & WORK_PENDING; }
inline bool delayed_work_pending(const delayed_work* dwork) { return work_pending(&dwork->work); }

// Workqueue flags.
constexpr unsigned int WQ_SOFTIRQ = 1U << 0;
constexpr unsigned int WQ_ANY_CPU = 1U << 1;
constexpr unsigned int WQ_FREEZE = 1U << 2;
constexpr unsigned int WQ_MEM_RECLAIM = 1U << 3;
constexpr unsigned int WQ_HIGH_PRIORITY = 1U << 4;
constexpr unsigned int WQ_CPU_HEAVY = 1U << 5;
constexpr unsigned int WQ_IN_SYSFS = 1U << 6;
constexpr unsigned int WQ_POWER_SAVING = 1U << 7;
constexpr unsigned int WQ_STATE_DESTROYING = 1U << 15;
constexpr unsigned int WQ_STATE_DRAINING = 1U << 16;
constexpr unsigned int WQ_STATE_ORDERED = 1U << 17;
constexpr unsigned int WQ_STATE_LEGACY = 1U << 18;

constexpr int WQ_MAX_ACTIVE = 512;
constexpr int WQ_DFL_ACTIVE = WQ_MAX_ACTIVE / 2;
constexpr unsigned int WQ_NAME_LEN = 32;

// Creation: `max_active` 0 takes the default; null when out of memory or
// the flags are invalid.
__attribute__((format(printf, 1, 4))) workqueue* alloc_workqueue(const char* fmt, unsigned int flags,
								  int max_active, ...);
__attribute__((format(printf, 1, 3))) workqueue* alloc_ordered_workqueue(const char* fmt, unsigned int flags, ...);
void destroy_workqueue(workqueue* wq);
void workqueue_set_max_active(workqueue* wq, int max_active);
const char* workqueue_name(const workqueue* wq);

// Queueing: false when already pending or disabled.
bool queue_work_on(int cpu, workqueue* wq, work_item* work);
bool queue_work_node(int node, workqueue* wq, work_item* work);
bool queue_delayed_work_on(int cpu, workqueue* wq, delayed_work* dwork, unsigned long delay);
bool mod_delayed_work_on(int cpu, workqueue* wq, delayed_work* dwork, unsigned long delay);
bool queue_rcu_work(workqueue* wq, rcu_work* rwork);
inline bool queue_work(workqueue* wq, work_item* work) { return queue_work_on(WORK_CPU_ANY, wq, work); }
inline bool queue_delayed_work(workqueue* wq, delayed_work* dwork, unsigned long delay)
{
	return queue_delayed_work_on(WORK_CPU_ANY, wq, dwork, delay);
}
inline bool mod_delayed_work(workqueue* wq, delayed_work* dwork, unsigned long delay)
{
	return mod_delayed_work_on(WORK_CPU_ANY, wq, dwork, delay);
}

// Waiting and taking back.
void __flush_workqueue(workqueue* wq);
inline void flush_workqueue(workqueue* wq) { __flush_workqueue(wq); }
void drain_workqueue(workqueue* wq);
bool flush_work(work_item* work);
bool flush_delayed_work(delayed_work* dwork);
bool flush_rcu_work(rcu_work* rwork);
bool cancel_work(work_item* work);
bool cancel_work_sync(work_item* work);
bool cancel_delayed_work(delayed_work* dwork);
bool cancel_delayed_work_sync(delayed_work* dwork);
bool disable_work(work_item* work);
bool disable_work_sync(work_item* work);
bool disable_delayed_work(delayed_work* dwork);
bool disable_delayed_work_sync(delayed_work* dwork);
bool enable_work(work_item* work);
bool enable_delayed_work(delayed_work* dwork);

// Queries: bit 0 pending, bit 1 running (advisory).
constexpr unsigned int WORK_BUSY_PENDING = 1U << 0;
constexpr unsigned int WORK_BUSY_RUNNING = 1U << 1;
unsigned int work_busy(work_item* work);
work_item* current_work();
bool current_is_workqueue_rescuer();
bool workqueue_congested(int cpu, workqueue* wq);
__attribute__((format(printf, 1, 2))) void set_worker_desc(const char* fmt, ...);

// Runs `fn` on `cpu` in a worker and returns its result; the caller keeps
// the CPU online (the _safe form checks it: -ENODEV when offline).
long work_on_cpu_key(int cpu, long (*fn)(void* arg), void* arg, void* key);
long work_on_cpu_safe_key(int cpu, long (*fn)(void* arg), void* arg, void* key);
inline long work_on_cpu(int cpu, long (*fn)(void* arg), void* arg) { return work_on_cpu_key(cpu, fn, arg, nullptr); }
int wq_run_on_each_cpu(work_func_t fn);

struct execute_work {
	work_item work;
};
int execute_in_process_context(work_func_t fn, execute_work* ew);

// System workqueues (exist from early start-up; items run once workers do).
extern workqueue* system_wq;
extern workqueue* system_percpu_wq;
extern workqueue* system_highpri_wq;
extern workqueue* system_long_wq;
extern workqueue* system_unbound_wq;
extern workqueue* system_dfl_wq;
extern workqueue* system_freezable_wq;
extern workqueue* system_power_efficient_wq;
extern workqueue* system_freezable_power_efficient_wq;
extern workqueue* system_bh_wq;
extern workqueue* system_bh_highpri_wq;

inline bool schedule_work(work_item* work) { return queue_work(system_wq, work); }
inline bool schedule_work_on(int cpu, work_item* work) { return queue_work_on(cpu, system_wq, work); }
inline bool schedule_delayed_work(delayed_work* dwork, unsigned long delay)
{
	return queue_delayed_work(system_wq, dwork, delay);
}

// Start-up: the pools and system workqueues before any thread exists, then
// the workers once threads can be made.
void workqueue_init_early();
void workqueue_init();
// A CPU came online: its worker pools bind to it and get their first workers.
void workqueue_online_cpu(unsigned int cpu);
// The CPU, on itself, is going down: its pools' workers run anywhere and
// outside concurrency management until it is back. 0, or -1 when called
// on another CPU.
int wq_cpu_offline(unsigned int cpu);
// The state of every busy workqueue and pool, to the log; of the busy
// freezable ones.
void wq_show_all();
void wq_show_freezable();
// System freezing: freezable workqueues hold new items back until thawed;
// busy while one still runs an item.
void wq_freeze_begin();
bool wq_freeze_busy();
void wq_thaw();

// The TASKLET (0) and HI (1) softirq handlers run this CPU's bottom-half
// pool of that level first.
void wq_softirq_run(int highpri);
// A dead CPU's bottom-half items run here; waits until they have.
void wq_softirq_cpu_dead(unsigned int cpu);

// Scheduler hooks for tasks carrying TF_WQ_WORKER.
void wq_worker_blocking(struct task_struct* task);
void wq_worker_woke(struct task_struct* task);
void wq_worker_tick_check(struct task_struct* task);

} // namespace tarvo
