// Kthread workers: a dedicated thread running its ready list in order, with
// delayed items on timers, single-item flush through a marker placed right
// behind the item, and cancel that keeps a self-requeueing item out while
// it waits.
#include <tarvo/bug.h>
#include <tarvo/completion.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/jiffies.h>
#include <tarvo/kthread.h>
#include <tarvo/kthread_worker.h>
#include <tarvo/sched.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>

namespace tarvo {

void __kthread_init_worker(kthread_worker_rec* worker, const char*, void*)
{
	*worker = kthread_worker_rec{};
	spin_lock_init(&worker->lock);
	INIT_LIST_HEAD(&worker->ready_list);
	INIT_LIST_HEAD(&worker->delayed_list);
}

int kthread_worker_fn(void* arg)
{
	auto* worker = static_cast<kthread_worker_rec*>(arg);
	WARN_ON(worker->task && worker->task != get_current());
	worker->task = get_current();
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			unsigned long flags;
			spin_lock_irqsave(&worker->lock, flags);
			worker->task = nullptr;
			spin_unlock_irqrestore(&worker->lock, flags);
			return 0;
		}
		kthread_work_item* work = nullptr;
		unsigned long flags;
		spin_lock_irqsave(&worker->lock, flags);
		if (!list_empty(&worker->ready_list)) {
			work = list_first_entry(&worker->ready_list, kthread_work_item, link);
			list_del_init(&work->link);
		}
		worker->running_item = work;
		spin_unlock_irqrestore(&worker->lock, flags);
		if (work) {
			__set_current_state(TASK_RUNNING);
			work->fn(work);
		} else {
			schedule();
		}
		cond_resched();
	}
}

static kthread_worker_rec* create_worker(int cpu, unsigned int flags, const char* namefmt, va_list args)
{
	auto* worker = static_cast<kthread_worker_rec*>(kzalloc(sizeof(kthread_worker_rec), GFP_KERNEL));
	if (!worker)
		return static_cast<kthread_worker_rec*>(ERR_PTR(-ENOMEM));
	__kthread_init_worker(worker, "(worker)->lock", nullptr);
	task_struct* task = kthread_create_on_node_va(kthread_worker_fn, worker, -1, namefmt, args);
	if (IS_ERR(task)) {
		kfree(worker);
		return static_cast<kthread_worker_rec*>(static_cast<void*>(task));
	}
	if (cpu >= 0)
		kthread_bind(task, static_cast<unsigned int>(cpu));
	worker->flags = flags;
	worker->task = task;
	wake_up_process(task);
	return worker;
}

kthread_worker_rec* kthread_create_worker(unsigned int flags, const char* namefmt, ...)
{
	va_list args;
	va_start(args, namefmt);
	kthread_worker_rec* worker = create_worker(-1, flags, namefmt, args);
	va_end(args);
	return worker;
}

kthread_worker_rec* kthread_create_worker_on_cpu(int cpu, unsigned int flags, const char* namefmt, ...)
{
	va_list args;
	va_start(args, namefmt);
	kthread_worker_rec* worker = create_worker(cpu, flags, namefmt, args);
	va_end(args);
	return worker;
}

// --- Queueing ----------------------------------------------------------------------------------

static bool queuing_blocked(const kthread_work_item* work) { return !list_empty(&work->link) || work->cancel_count; }

// Lock held.
static void insert_work(kthread_worker_rec* worker, kthread_work_item* work, list_links* pos)
{
	WARN_ON_ONCE(!list_empty(&work->link));
	WARN_ON_ONCE(work->owner && work->owner != worker);
	list_add_tail(&work->link, pos);
	work->owner = worker;
	if (!worker->running_item && worker->task)
		wake_up_process(worker->task);
}

bool kthread_queue_work(kthread_worker_rec* worker, kthread_work_item* work)
{
	unsigned long flags;
	spin_lock_irqsave(&worker->lock, flags);
	bool queued = !queuing_blocked(work);
	if (queued)
		insert_work(worker, work, &worker->ready_list);
	spin_unlock_irqrestore(&worker->lock, flags);
	return queued;
}

void kthread_delayed_work_timer_fn(timer_list* timer)
{
	auto* dwork = entry_of(timer, kthread_delayed_item, timer);
	kthread_work_item* work = &dwork->work;
	kthread_worker_rec* worker = work->owner;
	if (WARN_ON_ONCE(!worker))
		return;
	unsigned long flags;
	spin_lock_irqsave(&worker->lock, flags);
	WARN_ON_ONCE(work->owner != worker);
	WARN_ON_ONCE(list_empty(&work->link));
	list_del_init(&work->link);
	if (!work->cancel_count)
		insert_work(worker, work, &worker->ready_list);
	spin_unlock_irqrestore(&worker->lock, flags);
}

// Lock held.
static void queue_delayed_locked(kthread_worker_rec* worker, kthread_delayed_item* dwork, unsigned long delay)
{
	WARN_ON_ONCE(dwork->timer.function != kthread_delayed_work_timer_fn);
	if (!delay) {
		insert_work(worker, &dwork->work, &worker->ready_list);
		return;
	}
	list_add(&dwork->work.link, &worker->delayed_list);
	dwork->work.owner = worker;
	(void)mod_timer(&dwork->timer, jiffies + delay);
}

bool kthread_queue_delayed_work(kthread_worker_rec* worker, kthread_delayed_item* dwork, unsigned long delay)
{
	unsigned long flags;
	spin_lock_irqsave(&worker->lock, flags);
	bool queued = !queuing_blocked(&dwork->work);
	if (queued)
		queue_delayed_locked(worker, dwork, delay);
	spin_unlock_irqrestore(&worker->lock, flags);
	return queued;
}

// Lock held on entry and exit (dropped while the timer is stopped).
static void cancel_delayed_timer_locked(kthread_worker_rec* worker, kthread_delayed_item* dwork, unsigned long* flags)
{
	dwork->work.cancel_count++;
	spin_unlock_irqrestore(&worker->lock, *flags);
	(void)timer_delete_sync(&dwork->timer);
	spin_lock_irqsave(&worker->lock, *flags);
	dwork->work.cancel_count--;
}

bool kthread_mod_delayed_work(kthread_worker_rec* worker, kthread_delayed_item* dwork, unsigned long delay)
{
	kthread_work_item* work = &dwork->work;
	unsigned long flags;
	bool ret = false;
	spin_lock_irqsave(&worker->lock, flags);
	if (!work->owner) {
		queue_delayed_locked(worker, dwork, delay);
		spin_unlock_irqrestore(&worker->lock, flags);
		return false;
	}
	WARN_ON_ONCE(work->owner != worker);
	cancel_delayed_timer_locked(worker, dwork, &flags);
	if (work->cancel_count) {
		spin_unlock_irqrestore(&worker->lock, flags);
		return true;
	}
	if (!list_empty(&work->link)) {
		list_del_init(&work->link);
		ret = true;
	}
	queue_delayed_locked(worker, dwork, delay);
	spin_unlock_irqrestore(&worker->lock, flags);
	return ret;
}

// --- Flushing and cancelling -------------------------------------------------------------------

struct kthread_flush_marker {
	kthread_work_item work;
	completion done;
};

static void kthread_flush_work_done(kthread_work_item* work)
{
	complete(&entry_of(work, kthread_flush_marker, work)->done);
}

void kthread_flush_work(kthread_work_item* work)
{
	kthread_worker_rec* worker = work->owner;
	if (!worker)
		return;
	kthread_flush_marker marker;
	kthread_init_work(&marker.work, kthread_flush_work_done);
	init_completion(&marker.done);
	bool wait = false;
	unsigned long flags;
	spin_lock_irqsave(&worker->lock, flags);
	WARN_ON_ONCE(work->owner != worker);
	if (!list_empty(&work->link)) {
		insert_work(worker, &marker.work, work->link.next);
		wait = true;
	} else if (worker->running_item == work) {
		insert_work(worker, &marker.work, worker->ready_list.next);
		wait = true;
	}
	spin_unlock_irqrestore(&worker->lock, flags);
	if (wait)
		wait_for_completion(&marker.done);
}

void kthread_flush_worker(kthread_worker_rec* worker)
{
	kthread_flush_marker marker;
	kthread_init_work(&marker.work, kthread_flush_work_done);
	init_completion(&marker.done);
	(void)kthread_queue_work(worker, &marker.work);
	wait_for_completion(&marker.done);
}

static bool cancel_work_common(kthread_work_item* work, kthread_delayed_item* dwork)
{
	kthread_worker_rec* worker = work->owner;
	if (!worker)
		return false;
	bool ret = false;
	unsigned long flags;
	spin_lock_irqsave(&worker->lock, flags);
	WARN_ON_ONCE(work->owner != worker);
	if (dwork)
		cancel_delayed_timer_locked(worker, dwork, &flags);
	if (!list_empty(&work->link)) {
		list_del_init(&work->link);
		ret = true;
	}
	if (worker->running_item == work) {
		// Raised while waiting: the item cannot queue itself again.
		work->cancel_count++;
		spin_unlock_irqrestore(&worker->lock, flags);
		kthread_flush_work(work);
		spin_lock_irqsave(&worker->lock, flags);
		work->cancel_count--;
	}
	spin_unlock_irqrestore(&worker->lock, flags);
	return ret;
}

bool kthread_cancel_work_sync(kthread_work_item* work) { return cancel_work_common(work, nullptr); }
bool kthread_cancel_delayed_work_sync(kthread_delayed_item* dwork) { return cancel_work_common(&dwork->work, dwork); }

void kthread_destroy_worker(kthread_worker_rec* worker)
{
	task_struct* task = worker->task;
	if (WARN_ON(!task))
		return;
	kthread_flush_worker(worker);
	kthread_stop(task);
	WARN_ON(!list_empty(&worker->delayed_list));
	WARN_ON(!list_empty(&worker->ready_list));
	kfree(worker);
}

} // namespace tarvo
