// Wound/wait mutexes (<tarvo/ww_mutex.h>): the stamp rules, applied by the
// mutex slow path (mutex.cpp) under wait_lock.
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/ww_mutex.h>

#include "ww_rules.h"

namespace tarvo {

static unsigned long ww_stamp_next;

void ww_acquire_init(ww_acquire_ctx* ctx, bool wait_die)
{
	ctx->task = get_current();
	ctx->stamp = __atomic_fetch_add(&ww_stamp_next, 1, __ATOMIC_RELAXED);
	ctx->acquired = 0;
	ctx->wounded = 0;
	ctx->is_wait_die = wait_die;
}

void ww_acquire_fini(ww_acquire_ctx* ctx) { WARN_ON_ONCE(ww_ctx_acquired(ctx) != 0); }

// a is younger than b.
static bool ww_younger(const ww_acquire_ctx* a, const ww_acquire_ctx* b)
{
	return static_cast<long>(a->stamp - b->stamp) > 0;
}

static void set_acquired(ww_acquire_ctx* ctx, u32 n) { __atomic_store_n(&ctx->acquired, n, __ATOMIC_RELAXED); }
static ww_acquire_ctx* holder_ctx(mutex* lock) { return READ_ONCE(container_of(lock, ww_mutex, base)->ctx); }
static task_struct* lock_owner(const mutex* lock)
{
	return reinterpret_cast<task_struct*>(__atomic_load_n(&lock->owner, __ATOMIC_ACQUIRE) & ~MUTEX_FLAGS);
}

// Wound-wait: an older waiting context that holds locks wounds a younger
// holder, waking it so that it notices while asleep.
static bool ww_wound_holder(mutex* lock, ww_acquire_ctx* hold, ww_acquire_ctx* waiting)
{
	task_struct* owner = lock_owner(lock);
	if (!hold || !owner)
		return false;
	if (ww_ctx_acquired(waiting) > 0 && ww_younger(hold, waiting)) {
		__atomic_store_n(&hold->wounded, static_cast<u16>(1), __ATOMIC_RELAXED);
		if (owner != get_current())
			wake_up_process(owner);
		return true;
	}
	return false;
}

int ww_add_waiter(mutex* lock, mutex_wait_entry* waiter, ww_acquire_ctx* ctx)
{
	list_links* pos = &lock->wait_list;
	for (list_links* l = lock->wait_list.prev; l != &lock->wait_list; l = l->prev) {
		auto* cur = list_entry(l, mutex_wait_entry, link);
		if (!cur->ww_context)
			continue;
		if (ww_younger(ctx, cur->ww_context)) {
			if (ctx->is_wait_die && ww_ctx_acquired(ctx) > 0)
				return -EDEADLK;
			break;
		}
		pos = &cur->link;
		if (ctx->is_wait_die && ww_ctx_acquired(cur->ww_context) > 0)
			wake_up_process(cur->task); // a younger waiter holding locks must die
	}
	mutex_waiter_add(lock, waiter, pos);
	if (!ctx->is_wait_die) {
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		ww_wound_holder(lock, holder_ctx(lock), ctx);
	}
	return 0;
}

int ww_kill_check(mutex* lock, const mutex_wait_entry* waiter, ww_acquire_ctx* ctx)
{
	if (ww_ctx_acquired(ctx) == 0)
		return 0;
	if (!ctx->is_wait_die)
		return __atomic_load_n(&ctx->wounded, __ATOMIC_RELAXED) ? -EDEADLK : 0;
	ww_acquire_ctx* hold = holder_ctx(lock);
	if (hold && ww_younger(ctx, hold))
		return -EDEADLK;
	for (list_links* l = waiter->link.prev; l != &lock->wait_list; l = l->prev)
		if (list_entry(l, mutex_wait_entry, link)->ww_context)
			return -EDEADLK;
	return 0;
}

void ww_waiter_check(mutex* lock, ww_acquire_ctx* ctx)
{
	mutex_wait_entry* cur;
	list_for_each_entry(cur, &lock->wait_list, link) {
		if (!cur->ww_context)
			continue;
		if (ctx->is_wait_die) {
			if (ww_ctx_acquired(cur->ww_context) > 0 && ww_younger(cur->ww_context, ctx))
				wake_up_process(cur->task);
			return;
		}
		if (ww_wound_holder(lock, ctx, cur->ww_context))
			return;
	}
}

void ww_mark_acquired(ww_mutex* lock, ww_acquire_ctx* ctx)
{
	set_acquired(ctx, ww_ctx_acquired(ctx) + 1);
	WRITE_ONCE(lock->ctx, ctx);
}

void ww_fast_path_acquired(ww_mutex* lock, ww_acquire_ctx* ctx)
{
	ww_mark_acquired(lock, ctx);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (!(__atomic_load_n(&lock->base.owner, __ATOMIC_RELAXED) & MUTEX_FLAG_WAITERS))
		return;
	spin_lock(&lock->base.wait_lock);
	ww_waiter_check(&lock->base, ctx);
	spin_unlock(&lock->base.wait_lock);
}

int ww_mutex_lock(ww_mutex* lock, ww_acquire_ctx* ctx)
{
	if (!ctx) {
		mutex_lock(&lock->base);
		return 0;
	}
	return mutex_lock_common(&lock->base, TASK_UNINTERRUPTIBLE, ctx);
}

int ww_mutex_lock_interruptible(ww_mutex* lock, ww_acquire_ctx* ctx)
{
	if (!ctx)
		return mutex_lock_interruptible(&lock->base);
	return mutex_lock_common(&lock->base, TASK_INTERRUPTIBLE, ctx);
}

int ww_mutex_trylock(ww_mutex* lock, ww_acquire_ctx* ctx)
{
	if (!ctx)
		return mutex_try_acquire(&lock->base);
	if (ww_ctx_acquired(ctx) == 0)
		ctx->wounded = 0;
	if (!mutex_try_acquire(&lock->base))
		return 0;
	ww_fast_path_acquired(lock, ctx);
	return 1;
}

void ww_mutex_unlock(ww_mutex* lock)
{
	ww_acquire_ctx* ctx = lock->ctx;
	if (ctx) {
		if (ww_ctx_acquired(ctx) > 0)
			set_acquired(ctx, ww_ctx_acquired(ctx) - 1);
		WRITE_ONCE(lock->ctx, nullptr);
	}
	mutex_unlock(&lock->base);
}

} // namespace tarvo
