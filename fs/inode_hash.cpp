// The inode hash, keyed by (super block, number or file-system hash): RCU
// walks for lookups, one global lock for inserts and removals, and the
// new-inode protocol that lets one task fill an inode while others wait.
#include "inode_internal.h"

#include <tarvo/attr.h>
#include <tarvo/bug.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <asm/percpu.h>
#include <tarvo/percpu.h>
#include <tarvo/preempt.h>
#include <tarvo/wait_bit.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/smp.h>

namespace tarvo {

namespace {

hlist_head* inode_hashtable;
unsigned int i_hash_shift;
unsigned int i_hash_mask;
hlist_head inode_fallback_hash[1];
spinlock_t inode_hash_lock;
spinlock_t iunique_lock;
u32 iunique_counter;

hlist_head* inode_bucket(const vfs_superblock* sb, unsigned long hashval)
{
	if (!inode_hashtable)
		return &inode_fallback_hash[0];
	constexpr u64 G = 0x61C8864680B583EBull;
	u64 h = hashval;
	u64 t = (h * u64(uintptr_t(sb))) ^ ((G + h) >> 6);
	u32 index = u32((t ^ ((t ^ G) >> i_hash_shift))) & i_hash_mask;
	return &inode_hashtable[index];
}

void hash_add_rcu(hlist_node* n, hlist_head* h)
{
	hlist_node* first = h->first;
	n->next = first;
	n->pprev = &h->first;
	if (first)
		first->pprev = &n->next;
	__atomic_store_n(&h->first, n, __ATOMIC_RELEASE);
}

// Waits for a freeing inode to leave the hash (i->lock held, dropped).
void wait_for_inode_free(inode* i, bool hash_locked)
{
	if (hlist_unhashed(&i->hash_link)) {
		WARN_ON(hash_locked);
		spin_unlock(&i->lock);
		return;
	}
	if (hash_locked)
		spin_unlock(&inode_hash_lock);
	// Eviction clears the hash link and wakes bit 0's waiters.
	waitqueue_head* wq = __var_waitqueue(&i->state);
	wait_bit_entry e;
	init_wait_var_entry(&e, &i->state, 0);
	prepare_to_wait(wq, &e.wq_entry, TASK_UNINTERRUPTIBLE);
	spin_unlock(&i->lock);
	rcu_read_unlock();
	schedule();
	finish_wait(wq, &e.wq_entry);
	rcu_read_lock();
	if (hash_locked)
		spin_lock(&inode_hash_lock);
}

// Walks the chain; returns a referenced match, ESTALE for a creating one,
// or null. Caller holds RCU or the hash lock (`hash_locked`).
inode* hash_find(vfs_superblock* sb, hlist_head* head, bool (*match)(inode*, void*), void* data,
		 bool hash_locked)
{
repeat:
	for (hlist_node* n = __atomic_load_n(&head->first, __ATOMIC_ACQUIRE); n; n = READ_ONCE(n->next)) {
		inode* i = container_of(n, inode, hash_link);
		if (i->sb != sb || !match(i, data))
			continue;
		spin_lock(&i->lock);
		if (i->state & (I_FREEING | I_WILL_FREE)) {
			wait_for_inode_free(i, hash_locked);
			goto repeat;
		}
		if (i->state & I_CREATING) {
			spin_unlock(&i->lock);
			return static_cast<inode*>(ERR_PTR(-ESTALE));
		}
		atomic_inc(&i->count);
		spin_unlock(&i->lock);
		return i;
	}
	return nullptr;
}

bool match_ino(inode* i, void* data) { return i->ino == *static_cast<u64*>(data); }

struct test_call {
	int (*test)(inode*, void*);
	void* data;
};

bool match_test(inode* i, void* arg)
{
	auto* c = static_cast<test_call*>(arg);
	return c->test(i, c->data);
}

// Waits for the new bit; false when the inode was unhashed meanwhile (its
// set-up failed) and the reference was dropped.
bool inode_wait_new(inode* i)
{
	spin_lock(&i->lock);
	inode_wait_bit_unlock(i, I_NEW);
	if (hlist_unhashed(&i->hash_link)) {
		iput(i);
		return false;
	}
	return true;
}

} // namespace

void inode_hash_install(hlist_head* table, unsigned int log2_buckets)
{
	inode_hashtable = table;
	i_hash_shift = log2_buckets;
	i_hash_mask = (1u << log2_buckets) - 1;
}

void __insert_inode_hash(inode* i, unsigned long hashval)
{
	hlist_head* b = inode_bucket(i->sb, hashval);
	SpinGuard hash(inode_hash_lock);
	SpinGuard guard(i->lock);
	hash_add_rcu(&i->hash_link, b);
}

void __remove_inode_hash(inode* i)
{
	SpinGuard hash(inode_hash_lock);
	SpinGuard guard(i->lock);
	if (!hlist_unhashed(&i->hash_link)) {
		__hlist_del(&i->hash_link);
		i->hash_link.pprev = nullptr; // the next link stays for RCU walkers
	}
}

inode* ilookup(vfs_superblock* sb, u64 ino)
{
	for (;;) {
		inode* i;
		{
			RcuReadGuard rcu;
			i = hash_find(sb, inode_bucket(sb, ino), match_ino, &ino, false);
		}
		if (IS_ERR_OR_NULL(i))
			return nullptr;
		if (inode_wait_new(i))
			return i;
	}
}

inode* iget_locked(vfs_superblock* sb, u64 ino)
{
	hlist_head* b = inode_bucket(sb, ino);
	for (;;) {
		if (inode* i = ilookup(sb, ino))
			return i;
		inode* fresh = inode_alloc(sb);
		if (!fresh)
			return nullptr;
		spin_lock(&inode_hash_lock);
		inode* old;
		{
			RcuReadGuard rcu;
			old = hash_find(sb, b, match_ino, &ino, true);
		}
		if (!old) {
			fresh->ino = ino;
			spin_lock(&fresh->lock);
			fresh->state = I_NEW;
			hash_add_rcu(&fresh->hash_link, b);
			spin_unlock(&fresh->lock);
			spin_unlock(&inode_hash_lock);
			inode_sb_list_add(fresh);
			return fresh;
		}
		spin_unlock(&inode_hash_lock);
		inode_destroy(fresh);
		if (IS_ERR(old))
			return nullptr;
		if (inode_wait_new(old))
			return old;
	}
}

inode* ilookup5_nowait(vfs_superblock* sb, unsigned long hashval, int (*test)(inode*, void*), void* data)
{
	test_call c{ test, data };
	SpinGuard hash(inode_hash_lock);
	inode* i;
	{
		RcuReadGuard rcu;
		i = hash_find(sb, inode_bucket(sb, hashval), match_test, &c, true);
	}
	return IS_ERR(i) ? nullptr : i;
}

inode* ilookup5(vfs_superblock* sb, unsigned long hashval, int (*test)(inode*, void*), void* data)
{
	for (;;) {
		inode* i = ilookup5_nowait(sb, hashval, test, data);
		if (!i || inode_wait_new(i))
			return i;
	}
}

inode* inode_insert5(inode* fresh, unsigned long hashval, int (*test)(inode*, void*), int (*set)(inode*, void*),
		     void* data)
{
	hlist_head* b = inode_bucket(fresh->sb, hashval);
	test_call c{ test, data };
	for (;;) {
		spin_lock(&inode_hash_lock);
		inode* old;
		{
			RcuReadGuard rcu;
			old = hash_find(fresh->sb, b, match_test, &c, true);
		}
		if (old) {
			spin_unlock(&inode_hash_lock);
			if (IS_ERR(old))
				return nullptr;
			if (inode_wait_new(old))
				return old;
			continue;
		}
		if (set && set(fresh, data)) {
			spin_unlock(&inode_hash_lock);
			return nullptr;
		}
		spin_lock(&fresh->lock);
		fresh->state |= I_NEW;
		hash_add_rcu(&fresh->hash_link, b);
		spin_unlock(&fresh->lock);
		spin_unlock(&inode_hash_lock);
		if (list_empty(&fresh->sb_link))
			inode_sb_list_add(fresh);
		return fresh;
	}
}

inode* iget5_locked(vfs_superblock* sb, unsigned long hashval, int (*test)(inode*, void*),
		    int (*set)(inode*, void*), void* data)
{
	if (inode* i = ilookup5(sb, hashval, test, data))
		return i;
	inode* fresh = inode_alloc(sb);
	if (!fresh)
		return nullptr;
	inode* got = inode_insert5(fresh, hashval, test, set, data);
	if (got != fresh)
		inode_destroy(fresh);
	return got;
}

inode* find_inode_rcu(vfs_superblock* sb, unsigned long hashval, int (*test)(inode*, void*), void* data)
{
	hlist_head* b = inode_bucket(sb, hashval);
	for (hlist_node* n = __atomic_load_n(&b->first, __ATOMIC_ACQUIRE); n; n = READ_ONCE(n->next)) {
		inode* i = container_of(n, inode, hash_link);
		if (i->sb == sb && !(READ_ONCE(i->state) & (I_FREEING | I_WILL_FREE)) && test(i, data))
			return i;
	}
	return nullptr;
}

inode* find_inode_by_ino_rcu(vfs_superblock* sb, u64 ino)
{
	hlist_head* b = inode_bucket(sb, ino);
	for (hlist_node* n = __atomic_load_n(&b->first, __ATOMIC_ACQUIRE); n; n = READ_ONCE(n->next)) {
		inode* i = container_of(n, inode, hash_link);
		if (i->ino == ino && i->sb == sb && !(READ_ONCE(i->state) & (I_FREEING | I_WILL_FREE)))
			return i;
	}
	return nullptr;
}

int insert_inode_locked(inode* fresh)
{
	vfs_superblock* sb = fresh->sb;
	u64 ino = fresh->ino;
	hlist_head* b = inode_bucket(sb, ino);
	for (;;) {
		inode* old = nullptr;
		spin_lock(&inode_hash_lock);
		for (hlist_node* n = b->first; n; n = n->next) {
			inode* i = container_of(n, inode, hash_link);
			if (i->ino != ino || i->sb != sb)
				continue;
			spin_lock(&i->lock);
			if (i->state & (I_FREEING | I_WILL_FREE)) {
				spin_unlock(&i->lock);
				continue;
			}
			old = i;
			break;
		}
		if (!old) {
			spin_lock(&fresh->lock);
			fresh->state |= I_NEW | I_CREATING;
			hash_add_rcu(&fresh->hash_link, b);
			spin_unlock(&fresh->lock);
			spin_unlock(&inode_hash_lock);
			return 0;
		}
		if (old->state & I_CREATING) {
			spin_unlock(&old->lock);
			spin_unlock(&inode_hash_lock);
			return -EBUSY;
		}
		atomic_inc(&old->count);
		spin_unlock(&old->lock);
		spin_unlock(&inode_hash_lock);
		if (inode_wait_new(old)) {
			iput(old);
			return -EBUSY;
		}
	}
}

void unlock_new_inode(inode* i)
{
	spin_lock(&i->lock);
	WARN_ON(!(i->state & I_NEW));
	i->state &= ~(I_NEW | I_CREATING);
	spin_unlock(&i->lock);
	inode_wake_bit(i);
}

void discard_new_inode(inode* i)
{
	spin_lock(&i->lock);
	WARN_ON(!(i->state & I_NEW));
	i->state &= ~I_NEW;
	spin_unlock(&i->lock);
	inode_wake_bit(i);
	iput(i);
}

void iget_failed(inode* i)
{
	make_bad_inode(i);
	unlock_new_inode(i);
	iput(i);
}

u64 iunique(vfs_superblock* sb, u64 max_reserved)
{
	SpinGuard guard(iunique_lock);
	for (;;) {
		if (iunique_counter <= max_reserved)
			iunique_counter = u32(max_reserved + 1);
		u64 candidate = iunique_counter++;
		RcuReadGuard rcu;
		if (!find_inode_by_ino_rcu(sb, candidate))
			return candidate;
	}
}

namespace {

DEFINE_PER_CPU(unsigned int, last_ino);
atomic_t shared_last_ino;
constexpr unsigned int LAST_INO_BATCH = 1024;

} // namespace

unsigned int get_next_ino()
{
	preempt_disable();
	unsigned int* p = this_cpu_ptr(&last_ino);
	unsigned int res = *p;
	if (res % LAST_INO_BATCH == 0)
		res = unsigned(atomic_fetch_add(LAST_INO_BATCH, &shared_last_ino));
	res++;
	if (res == 0)
		res = 1;
	*p = res;
	preempt_enable();
	return res;
}

} // namespace tarvo
