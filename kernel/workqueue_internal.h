// The records the workqueue files share: pools of workers, the links
// (`pool_workqueue`) between a workqueue and a pool, workers, and the
// internal operations of queueing, retiring and running.
#pragma once

#include <tarvo/completion.h>
#include <tarvo/cpumask.h>
#include <tarvo/hlist.h>
#include <tarvo/idr.h>
#include <tarvo/mutex.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/spinlock.h>
#include <tarvo/workqueue.h>

namespace tarvo {

struct task_struct;
struct wq_worker;

constexpr unsigned int POOL_BH = 1U << 0;
constexpr unsigned int POOL_MANAGER_ACTIVE = 1U << 1;
constexpr unsigned int POOL_DISASSOCIATED = 1U << 2;
constexpr unsigned int POOL_BH_DRAINING = 1U << 3; // a dead CPU's, run from another

constexpr unsigned int WORKER_DIE = 1U << 1;
constexpr unsigned int WORKER_IDLE = 1U << 2;
constexpr unsigned int WORKER_PREP = 1U << 3;
constexpr unsigned int WORKER_CPU_INTENSIVE = 1U << 6;
constexpr unsigned int WORKER_UNBOUND = 1U << 7;
constexpr unsigned int WORKER_REBOUND = 1U << 8;
constexpr unsigned int WORKER_NOT_RUNNING = WORKER_PREP | WORKER_CPU_INTENSIVE | WORKER_UNBOUND | WORKER_REBOUND;

// Idle workers sleep uninterruptibly without counting as load.
constexpr unsigned int WORKER_SLEEP_STATE = TASK_UNINTERRUPTIBLE | 0x0400;
constexpr unsigned int BUSY_HASH_BITS = 6;
constexpr int WORK_COLOR_NONE = 0x7fffffff;
constexpr unsigned long IDLE_WORKER_TIMEOUT = 30000; // jiffies: 300 s
constexpr unsigned long MAYDAY_INITIAL_TIMEOUT = 2;
constexpr unsigned long MAYDAY_INTERVAL = 10;
constexpr unsigned long CREATE_COOLDOWN = 100;
constexpr int RESCUER_BATCH = 16;
constexpr int HIGHPRI_NICE = -20;

// Everything of a pool, and of the links attached to it, is guarded by
// `lock` (interrupts off).
struct wq_worker_pool {
	spinlock_t lock;
	int cpu;  // -1: unbound
	int node;
	int id;
	int nice;
	unsigned int flags; // POOL_*
	unsigned long watchdog_ts; // last progress, jiffies
	int running_count;	  // concurrency-managed workers running
	list_links worklist;
	int worker_count;
	int idle_count;
	list_links idle_list; // most recently idled first
	timer_list idle_timer;
	work_item idle_cull_work;
	timer_list mayday_timer;
	hlist_head busy_hash[1U << BUSY_HASH_BITS];
	wq_worker* manager;
	list_links workers; // attached, under the attach mutex
	ida worker_ida;
};

// Aligned so that its address leaves the item word's low 8 bits free.
struct alignas(256) pool_workqueue {
	wq_worker_pool* pool;
	workqueue* wq;
	int work_color;
	int flush_color; // -1: not flushing
	int refcnt;
	int nr_in_flight[WORK_NR_COLORS];
	int nr_active;
	list_links inactive_works;
	list_links pwqs_node;	// the workqueue's links, under its mutex
	list_links mayday_node; // the workqueue's mayday list, under the mayday lock
	work_item mayday_cursor;
};

struct wq_flush_waiter {
	list_links list;
	int flush_color; // -1 until assigned
	completion done;
};

struct workqueue {
	list_links pwqs;
	list_links list; // all workqueues, under the pools mutex
	mutex lock;	 // colours, flushers, max_active
	int work_color;
	int flush_color;
	int nr_pwqs_to_flush; // atomic
	wq_flush_waiter* first_flusher;
	list_links flusher_queue;
	list_links flusher_overflow;
	list_links maydays; // under the mayday lock
	wq_worker* rescuer;
	int nr_drainers;
	int max_active;
	int saved_max_active;
	unsigned int flags;
	char name[WQ_NAME_LEN];
	pool_workqueue* cpu_pwq[NR_CPUS];
	pool_workqueue* dfl_pwq; // unbound
};

struct wq_worker {
	union {
		list_links idle_entry; // while idle
		hlist_node hentry;     // while busy
	};
	work_item* current_work;
	work_func_t current_func;
	pool_workqueue* current_pwq;
	u64 current_at; // task CPU time when the item started or last woke
	int current_color;
	int sleeping;
	list_links scheduled;
	task_struct* task;
	wq_worker_pool* pool;
	list_links node; // the pool's attached list
	unsigned long last_active;
	unsigned int flags; // WORKER_*
	int id;
	char desc[WQ_NAME_LEN];
	workqueue* rescue_wq;
	completion* rescue_done; // the rescuer's end, when stopped
	hlist_node task_link; // worker lookup by task
};

// The links of a workqueue. (The list head is not inside a link, so the
// walk never forms a link pointer from it: links are 256-byte aligned.)
inline pool_workqueue* pwq_of_node(list_links* node) { return entry_of(node, pool_workqueue, pwqs_node); }
#define for_each_pwq(pwq, wq)                                                                \
	for (::tarvo::list_links* pwq##_node = (wq)->pwqs.next;                              \
	     pwq##_node != &(wq)->pwqs && (((pwq) = ::tarvo::pwq_of_node(pwq##_node)), true); \
	     pwq##_node = pwq##_node->next)

extern spinlock_t wq_mayday_lock;
extern mutex wq_pools_mutex;
extern mutex wq_attach_mutex;
extern list_links workqueues;
extern bool wq_online;
extern bool wq_freezing;
extern unsigned long wq_cpu_intensive_thresh_us;

// Pools: per CPU normal and high priority; then unbound normal and high.
constexpr int NR_STD_WORKER_POOLS = 2;
wq_worker_pool* cpu_pool(int cpu, int highpri);
wq_worker_pool* unbound_pool(int highpri);
wq_worker_pool* bh_pool(int cpu, int highpri);
constexpr long BH_POOL_ID_BASE = NR_CPUS * NR_STD_WORKER_POOLS + NR_STD_WORKER_POOLS;
// One bounded pass of a bottom-half pool's worker, from its softirq.
void bh_worker_run(wq_worker* worker);
wq_worker_pool* pool_by_id(long id);
// A pool's first worker, woken for work queued before it existed.
void pool_first_worker(wq_worker_pool* pool);

// CPU hot-plug (kernel/workqueue_hotplug.cpp). Under the attach mutex: a
// worker joining a per-CPU pool is bound to the pool's CPU, or runs
// anywhere while that CPU is away. The CPU's pools take it (again).
void worker_join_cpu(wq_worker* worker, wq_worker_pool* pool);
void wq_cpu_pools_associate(unsigned int cpu);
int nr_pools();

// The item word.
inline unsigned long work_data(const work_item* work) { return __atomic_load_n(&work->data, __ATOMIC_RELAXED); }
inline void work_set_data(work_item* work, unsigned long data) { __atomic_store_n(&work->data, data, __ATOMIC_RELAXED); }
inline bool work_claim_pending(work_item* work)
{
	return !(__atomic_fetch_or(&work->data, WORK_PENDING, __ATOMIC_SEQ_CST) & WORK_PENDING);
}
inline int work_color_of(unsigned long data) { return static_cast<int>((data >> WORK_COLOR_SHIFT) & 0xf); }
inline unsigned long work_offq_data(long pool_id, unsigned long disable, bool bh)
{
	return (static_cast<unsigned long>(pool_id) << WORK_OFFQ_POOL_SHIFT) |
	       (disable << WORK_OFFQ_DISABLE_SHIFT) | (bh ? WORK_OFFQ_BH : 0);
}
inline unsigned long work_offq_disable(unsigned long data)
{
	return (data >> WORK_OFFQ_DISABLE_SHIFT) & WORK_OFFQ_DISABLE_MAX;
}
pool_workqueue* work_queued_pwq(const work_item* work);
wq_worker_pool* work_last_pool(const work_item* work);
// Off queue again: pool id, disable count and bottom-half bit, pending
// clear, with a full barrier after the store.
void work_set_offq(work_item* work, unsigned long offq);

// Queueing and retiring (pool lock held where it says so).
void wq_enqueue_work(int cpu, workqueue* wq, work_item* work);
void wq_insert_work(pool_workqueue* pwq, work_item* work, list_links* head, unsigned long extra);
bool pool_kick_idle_worker(wq_worker_pool* pool);
bool pwq_activate_next_inactive(pool_workqueue* pwq);
void pwq_retire_work(pool_workqueue* pwq, unsigned long saved_data);
void work_move_with_linked(work_item* work, list_links* head, work_item** nextp);
wq_worker* pool_find_running_worker(wq_worker_pool* pool, work_item* work);
void pwq_get(pool_workqueue* pwq);
void pwq_put(pool_workqueue* pwq);
wq_worker* wq_current_worker();
bool wq_apply_max_active(workqueue* wq);

// Pool predicates, pool lock held.
inline bool pool_needs_runner(const wq_worker_pool* pool) { return !list_empty(&pool->worklist) && !pool->running_count; }
inline bool pool_needs_new_worker(const wq_worker_pool* pool) { return pool_needs_runner(pool) && !pool->idle_count; }
inline bool pool_keep_running(const wq_worker_pool* pool)
{
	return !list_empty(&pool->worklist) && pool->running_count <= 1;
}

// Workers.
wq_worker* pool_create_worker(wq_worker_pool* pool);
int wq_create_rescuer(workqueue* wq);
void wq_stop_rescuer(workqueue* wq);
bool worker_claim_work(work_item* work, wq_worker* worker, work_item** nextp);
void worker_run_scheduled(wq_worker* worker);
void pool_timers_init(wq_worker_pool* pool);
int worker_format_name(char* buf, size_t size, const wq_worker* worker);
// Test hook: worker creation fails while set (the rescuer's case).
extern bool wq_fail_worker_creation;

// Threads for workers: created stopped, started by wq_thread_start; the
// function's return ends the thread.
task_struct* wq_thread_create(int (*fn)(void* arg), void* arg, int cpu, int nice, const char* name);
void wq_thread_start(task_struct* task);
u64 wq_thread_cpu_time(task_struct* task);
int task_pid_of(task_struct* task);

// Flush barriers: recognised in dumps by their function.
bool is_flush_barrier(const work_item* work);
int wq_barrier_pid(const work_item* work);
unsigned int wq_flush_overflow_count(workqueue* wq);


// Dumps.
void wq_show_one(workqueue* wq);

} // namespace tarvo
