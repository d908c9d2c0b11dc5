// Kthread workers: one dedicated kernel thread that runs queued items one
// at a time, in order. The caller owns the thread (its name, CPU and
// policy) and can flush or cancel single items; items may wait a delay in
// jiffies first. An item is only ever used with one worker.
#pragma once

#include <tarvo/list.h>
#include <tarvo/spinlock.h>
#include <tarvo/timer.h>
#include <tarvo/types.h>

namespace tarvo {

struct task_struct;
struct kthread_work_item;
using kthread_work_fn = void (*)(kthread_work_item* work);

constexpr unsigned int KTHREAD_WORKER_FREEZABLE = 1U << 0;

// `lock` (interrupts saved and off) guards the lists, `running_item` and
// the items' link, owner and cancel_count.
struct kthread_worker_rec {
	unsigned int flags;
	spinlock_t lock;
	list_links ready_list;
	list_links delayed_list;
	task_struct* task;
	kthread_work_item* running_item;
};

struct kthread_work_item {
	list_links link; // empty when not queued
	kthread_work_fn fn;
	kthread_worker_rec* owner;
	int cancel_count;
};

struct kthread_delayed_item {
	kthread_work_item work;
	timer_list timer; // runs kthread_delayed_work_timer_fn
};

void kthread_delayed_work_timer_fn(timer_list* timer);

inline void kthread_init_work(kthread_work_item* work, kthread_work_fn fn)
{
	*work = kthread_work_item{};
	INIT_LIST_HEAD(&work->link);
	work->fn = fn;
}
inline void kthread_init_delayed_work(kthread_delayed_item* dwork, kthread_work_fn fn)
{
	kthread_init_work(&dwork->work, fn);
	timer_setup(&dwork->timer, kthread_delayed_work_timer_fn, 0);
}

void __kthread_init_worker(kthread_worker_rec* worker, const char* name, void* key);
// Error pointers on failure.
__attribute__((format(printf, 2, 3))) kthread_worker_rec* kthread_create_worker(unsigned int flags,
										 const char* namefmt, ...);
__attribute__((format(printf, 3, 4))) kthread_worker_rec* kthread_create_worker_on_cpu(int cpu, unsigned int flags,
											const char* namefmt, ...);
int kthread_worker_fn(void* worker);

bool kthread_queue_work(kthread_worker_rec* worker, kthread_work_item* work);
bool kthread_queue_delayed_work(kthread_worker_rec* worker, kthread_delayed_item* dwork, unsigned long delay);
bool kthread_mod_delayed_work(kthread_worker_rec* worker, kthread_delayed_item* dwork, unsigned long delay);
void kthread_flush_work(kthread_work_item* work);
void kthread_flush_worker(kthread_worker_rec* worker);
bool kthread_cancel_work_sync(kthread_work_item* work);
bool kthread_cancel_delayed_work_sync(kthread_delayed_item* dwork);
void kthread_destroy_worker(kthread_worker_rec* worker);

} // namespace tarvo
