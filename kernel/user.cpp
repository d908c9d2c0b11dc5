// Per-user records and their table.
#include <tarvo/errno.h>
#include <tarvo/gfp.h>
#include <tarvo/kmem_cache.h>
#include <tarvo/panic.h>
#include <tarvo/spinlock.h>
#include <tarvo/user_record.h>

namespace tarvo {

constexpr unsigned int UIDHASH_SIZE = 128;

// Guards the table and a record's last reference: a record found in the
// table always has a positive count.
static DEFINE_SPINLOCK(uid_table_lock);
static hlist_head uid_table[UIDHASH_SIZE] __guarded_by(uid_table_lock);
static kmem_cache* uid_cache;

// Root's record is never limited: interval 0 turns rate limiting off.
user_record root_user_record = {
	.count = REFCOUNT_INIT(1),
	.epoll_watch_count = {},
	.hash_link = {},
	.uid = 0,
	.ratelimit = RATELIMIT_STATE_INIT(0, 0),
};

static constexpr unsigned int uid_bucket(u32 uid) { return ((uid >> 7) + uid) & (UIDHASH_SIZE - 1); }

static user_record* uid_hash_lookup(u32 uid) __requires(uid_table_lock)
{
	for (hlist_node* n = uid_table[uid_bucket(uid)].first; n; n = n->next) {
		user_record* u = entry_of(n, user_record, hash_link);
		if (u->uid == uid) {
			refcount_inc(&u->count);
			return u;
		}
	}
	return nullptr;
}

static void uid_hash_insert(user_record* u) __requires(uid_table_lock)
{
	hlist_add_head(&u->hash_link, &uid_table[uid_bucket(u->uid)]);
}

user_record* uid_user_find(u32 uid)
{
	SpinIrqSaveGuard guard(uid_table_lock);
	return uid_hash_lookup(uid);
}

static void user_record_free(user_record* u)
{
	percpu_counter_destroy(&u->epoll_watch_count);
	kmem_cache_free(uid_cache, u);
}

static user_record* user_record_new(u32 uid)
{
	auto* u = static_cast<user_record*>(kmem_cache_alloc_noprof(uid_cache, GFP_KERNEL | __GFP_ZERO));
	if (!u)
		return nullptr;
	u->uid = uid;
	refcount_set(&u->count, 1);
	if (percpu_counter_init(&u->epoll_watch_count, 0, GFP_KERNEL)) {
		kmem_cache_free(uid_cache, u);
		return nullptr;
	}
	u->ratelimit = RATELIMIT_STATE_INIT(HZ, 100);
	u->ratelimit.flags = ratelimit_report_on_release;
	return u;
}

user_record* uid_user_get(u32 uid)
{
	if (user_record* found = uid_user_find(uid))
		return found;
	// Allocate outside the lock (it may sleep), then recheck: two creators
	// of one uid end with one record.
	user_record* fresh = user_record_new(uid);
	if (!fresh)
		return nullptr;
	SpinIrqSaveGuard guard(uid_table_lock);
	if (user_record* raced = uid_hash_lookup(uid)) {
		guard.unlock();
		user_record_free(fresh);
		return raced;
	}
	uid_hash_insert(fresh);
	return fresh;
}

user_record* get_uid(user_record* u)
{
	refcount_inc(&u->count);
	return u;
}

void free_uid(user_record* u)
{
	if (!u)
		return;
	unsigned long flags;
	if (!refcount_dec_and_lock_irqsave(&u->count, &uid_table_lock, &flags))
		return;
	__hlist_del(&u->hash_link);
	spin_unlock_irqrestore(&uid_table_lock, flags);
	user_record_free(u);
}

void uid_table_init()
{
	uid_cache = kmem_cache_create("uid_cache", sizeof(user_record), alignof(user_record),
				      SLAB_PANIC | SLAB_HWCACHE_ALIGN, nullptr);
	if (percpu_counter_init(&root_user_record.epoll_watch_count, 0, GFP_KERNEL))
		panic("root_user epoll percpu counter alloc failed");
	SpinIrqSaveGuard guard(uid_table_lock);
	for (hlist_head& bucket : uid_table)
		INIT_HLIST_HEAD(&bucket);
	uid_hash_insert(&root_user_record);
}

} // namespace tarvo
