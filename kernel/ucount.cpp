// User-count records: the table and the references.
#include <tarvo/bug.h>
#include <tarvo/gfp.h>
#include <tarvo/slab.h>
#include <tarvo/spinlock.h>
#include <tarvo/ucount.h>

namespace tarvo {

constexpr unsigned int UCOUNTS_HASH_BITS = 10;

// Guards the table and a record's last reference.
static DEFINE_SPINLOCK(ucounts_lock);
static hlist_head ucounts_table[1U << UCOUNTS_HASH_BITS] __guarded_by(ucounts_lock);

user_namespace init_user_ns;

ucounts init_ucounts = {
	.node = {},
	.ns = &init_user_ns,
	.uid = 0,
	.count = ATOMIC_INIT(1),
	.rlimit = {},
};

static hlist_head* ucounts_bucket(const user_namespace* ns, u32 uid) __requires(ucounts_lock)
{
	u64 key = uid + reinterpret_cast<uintptr_t>(ns);
	return &ucounts_table[(key * 0x61c8864680b583ebULL) >> (64 - UCOUNTS_HASH_BITS)];
}

static ucounts* ucounts_find(const user_namespace* ns, u32 uid) __requires(ucounts_lock)
{
	for (hlist_node* n = ucounts_bucket(ns, uid)->first; n; n = n->next) {
		ucounts* uc = entry_of(n, ucounts, node);
		if (uc->ns == ns && uc->uid == uid)
			return uc;
	}
	return nullptr;
}

ucounts* ucounts_get(ucounts* uc)
{
	// A count driven negative has overflowed: take the reference back
	// (it cannot have been the last one).
	if (atomic_inc_return(&uc->count) <= 0) {
		atomic_dec(&uc->count);
		return nullptr;
	}
	return uc;
}

ucounts* ucounts_lookup_or_create(user_namespace* ns, u32 uid)
{
	{
		SpinIrqSaveGuard guard(ucounts_lock);
		if (ucounts* found = ucounts_find(ns, uid))
			return ucounts_get(found);
	}
	// Allocate outside the lock (it may sleep), then look again: two
	// creators of one pair end with one record.
	auto* fresh = static_cast<ucounts*>(kzalloc(sizeof(ucounts), GFP_KERNEL));
	if (!fresh)
		return nullptr;
	fresh->ns = ns;
	fresh->uid = uid;
	atomic_set(&fresh->count, 1);
	SpinIrqSaveGuard guard(ucounts_lock);
	if (ucounts* raced = ucounts_find(ns, uid)) {
		ucounts* taken = ucounts_get(raced); // under the lock: it cannot go meanwhile
		guard.unlock();
		kfree(fresh);
		return taken;
	}
	hlist_add_head(&fresh->node, ucounts_bucket(ns, uid));
	return fresh;
}

void ucounts_put(ucounts* uc)
{
	// Only the last reference is dropped under the lock, so a lookup never
	// finds a record whose count reached zero.
	if (atomic_fetch_add_unless(&uc->count, -1, 1) != 1)
		return;
	{
		SpinIrqSaveGuard guard(ucounts_lock);
		if (!atomic_dec_and_test(&uc->count))
			return;
		__hlist_del(&uc->node);
	}
	kfree(uc);
}

void ucounts_init()
{
	for (atomic_long_t& max : init_user_ns.rlimit_max)
		atomic_set(&max, UCOUNT_UNLIMITED);
	SpinIrqSaveGuard guard(ucounts_lock);
	hlist_add_head(&init_ucounts.node, ucounts_bucket(&init_user_ns, 0));
}

} // namespace tarvo
