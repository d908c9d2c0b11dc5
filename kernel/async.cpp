// Asynchronous calls. One lock guards the cookie counter and both pending
// lists, which stay in cookie order because entries are appended as their
// cookies are taken.
//
// Entries run on the unbound "async" workqueue. Before it exists, or when
// no entry can be had, a call runs in its caller, which still takes a
// fresh cookie, so waiting keeps its meaning.
#include <tarvo/async.h>
#include <tarvo/atomic.h>
#include <tarvo/errno.h>
#include <tarvo/hardirq.h>
#include <tarvo/sched.h>
#include <tarvo/init.h>
#include <tarvo/workqueue.h>
#include <tarvo/slab.h>
#include <tarvo/spinlock.h>
#include <tarvo/wait.h>

namespace tarvo {

constexpr async_cookie_t ASYNC_COOKIE_MAX = ~0ULL;

struct async_entry {
	list_links domain_list;
	list_links global_list;
	work_item work;
	async_cookie_t cookie;
	async_func_t func;
	void* data;
	async_domain* domain;
};

static DEFINE_SPINLOCK(async_lock);
static async_cookie_t next_cookie = 1;	       // async_lock
static LIST_HEAD(async_global_pending);	       // entries of registered domains; async_lock
static atomic_t entry_count;
static DECLARE_WAIT_QUEUE_HEAD(async_done);
static ASYNC_DOMAIN(async_dfl_domain);
static workqueue* async_wq;

static int __init async_start_up()
{
	async_wq = alloc_workqueue("async", WQ_ANY_CPU, WQ_DFL_ACTIVE);
	return async_wq ? 0 : -ENOMEM;
}
early_initcall(async_start_up);

static void async_run_entry(work_item* work)
{
	async_entry* entry = entry_of(work, async_entry, work);
	task_struct* self = get_current();
	self->in_async_call = 1;
	entry->func(entry->data, entry->cookie);
	self->in_async_call = 0;

	unsigned long flags;
	spin_lock_irqsave(&async_lock, flags);
	list_del_init(&entry->domain_list);
	list_del_init(&entry->global_list);
	kfree(entry);
	atomic_dec(&entry_count);
	spin_unlock_irqrestore(&async_lock, flags);
	wake_up_all(&async_done);
}

static async_cookie_t async_run_in_caller(async_func_t func, void* data)
{
	unsigned long flags;
	spin_lock_irqsave(&async_lock, flags);
	async_cookie_t cookie = next_cookie++;
	spin_unlock_irqrestore(&async_lock, flags);
	func(data, cookie);
	return cookie;
}

static async_cookie_t async_queue_entry(async_entry* entry, async_func_t func, void* data, int node,
					async_domain* domain)
{
	INIT_LIST_HEAD(&entry->domain_list);
	INIT_LIST_HEAD(&entry->global_list);
	INIT_WORK(&entry->work, async_run_entry);
	entry->func = func;
	entry->data = data;
	entry->domain = domain;

	unsigned long flags;
	spin_lock_irqsave(&async_lock, flags);
	async_cookie_t cookie = entry->cookie = next_cookie++;
	list_add_tail(&entry->domain_list, &domain->pending);
	if (domain->registered)
		list_add_tail(&entry->global_list, &async_global_pending);
	atomic_inc(&entry_count);
	spin_unlock_irqrestore(&async_lock, flags);
	(void)queue_work_node(node, async_wq, &entry->work);
	return cookie;
}

async_cookie_t async_schedule_node_domain(async_func_t func, void* data, int node, async_domain* domain)
{
	if (!READ_ONCE(async_wq))
		return async_run_in_caller(func, data);
	async_entry* entry = nullptr;
	if (atomic_read(&entry_count) <= MAX_ASYNC_PENDING)
		entry = static_cast<async_entry*>(kzalloc(sizeof(async_entry), GFP_ATOMIC));
	if (!entry)
		return async_run_in_caller(func, data);
	return async_queue_entry(entry, func, data, node, domain);
}

async_cookie_t async_schedule_node(async_func_t func, void* data, int node)
{
	return async_schedule_node_domain(func, data, node, &async_dfl_domain);
}

bool async_try_schedule_for_device(async_func_t func, device* dev)
{
	if (!READ_ONCE(async_wq) || atomic_read(&entry_count) > MAX_ASYNC_PENDING)
		return false;
	auto* entry = static_cast<async_entry*>(kzalloc(sizeof(async_entry), GFP_KERNEL));
	if (!entry)
		return false;
	(void)async_queue_entry(entry, func, dev, -1, &async_dfl_domain);
	return true;
}

// The cookie of the oldest call still pending, or the largest cookie.
static async_cookie_t lowest_in_progress(async_domain* domain)
{
	list_links* pending = domain ? &domain->pending : &async_global_pending;
	unsigned long flags;
	spin_lock_irqsave(&async_lock, flags);
	async_cookie_t cookie = ASYNC_COOKIE_MAX;
	if (!list_empty(pending)) {
		async_entry* first = domain ? list_first_entry(pending, async_entry, domain_list)
					    : list_first_entry(pending, async_entry, global_list);
		cookie = first->cookie;
	}
	spin_unlock_irqrestore(&async_lock, flags);
	return cookie;
}

void async_synchronize_cookie_domain(async_cookie_t cookie, async_domain* domain)
{
	wait_event(async_done, [&] { return lowest_in_progress(domain) >= cookie; });
}

void async_synchronize_full_domain(async_domain* domain)
{
	async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, domain);
}

void async_synchronize_full() { async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, nullptr); }

void async_synchronize_cookie(async_cookie_t cookie) { async_synchronize_cookie_domain(cookie, &async_dfl_domain); }

bool current_is_async() { return !in_interrupt() && get_current()->in_async_call; }

} // namespace tarvo
