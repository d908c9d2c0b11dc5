// Resizable hash tables: intrusive, lookups lock-free under RCU, inserts and
// removals under a per-bucket bit lock, growth, shrinking and rehashing in
// the background without ever blocking readers.
//
// During a resize the table is a chain of bucket tables linked through
// future_tbl; entries migrate bucket by bucket from the oldest to the
// newest, and readers and writers that miss in one table go on to the next.
//
// Bucket word: bit 0 is the bucket's lock, the rest points to the first
// node. A chain ends in a nulls marker, the bucket word's own address with
// bit 0 set (an empty bucket reads as its own marker), so that a reader
// that followed a node into another bucket's chain notices and restarts.
//
// Lifetime: bucket tables are freed only after a grace period; objects
// removed from a table must be freed the same way by their owner.
#pragma once

#include <tarvo/bug.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/irqflags.h>
#include <tarvo/jhash.h>
#include <tarvo/list.h>
#include <tarvo/rcupdate.h>
#include <tarvo/rhashtable-services.h>
#include <tarvo/spinlock.h>

namespace tarvo {

struct rht_node {
	rht_node* next; // next node or the chain's nulls marker
};

// List tables: only the first object of a key is on the bucket chain; the
// others hang off it through next.
struct rhl_node {
	rht_node rhead;
	rhl_node* next;
};

struct rhashtable;

struct rht_compare_arg {
	rhashtable* ht;
	const void* key;
};

using rht_hashfn_t = u32 (*)(const void* data, u32 len, u32 seed);
using rht_obj_hashfn_t = u32 (*)(const void* data, u32 len, u32 seed);
using rht_obj_cmpfn_t = int (*)(rht_compare_arg* arg, const void* obj);

struct rht_params {
	u16 nelem_hint;
	u16 key_len;
	u16 key_offset;
	u16 head_offset;
	unsigned int max_size;
	u16 min_size;
	bool automatic_shrinking;
	rht_hashfn_t hashfn;
	rht_obj_hashfn_t obj_hashfn;
	rht_obj_cmpfn_t obj_cmpfn;
};

struct rht_bucket_table {
	unsigned int size;
	unsigned int nest;     // 0 flat; else hash bits resolved by the top level
	u32 hash_rnd;
	list_links walkers;    // walkers parked on this table; ht->lock
	rcu_head rcu;          // func all-ones until the free is queued
	rht_bucket_table* future_tbl;
	unsigned long buckets[]; // size words, or one pointer to the top level
};

struct rhashtable {
	rht_bucket_table* tbl; // RCU
	unsigned int key_len;  // bytes, or words with the built-in word hash
	unsigned int max_elems;
	rht_params p;
	bool rhlist;
	rht_work run_work;
	rht_mutex mutex; // serialises resizes and destruction
	spinlock_t lock; // every bucket table's walker list
	atomic_t nelems;
};

struct rhltable {
	rhashtable ht;
};

struct rht_walker {
	list_links list;
	rht_bucket_table* tbl; // parked on; NULL once a resize retired it
};

struct rht_iterator {
	rhashtable* ht;
	rht_node* p;
	rhl_node* list;
	rht_walker walker;
	unsigned int slot;
	unsigned int skip;
	bool end_of_table;
};

constexpr unsigned int RHT_ELASTICITY = 16;
constexpr unsigned int RHT_DEFAULT_SIZE = 64;
constexpr unsigned int RHT_MIN_SIZE = 4;

[[nodiscard]] int rhashtable_init_noprof(rhashtable* ht, const rht_params* params);
[[nodiscard]] int rhltable_init_noprof(rhltable* hlt, const rht_params* params);
#define rhashtable_init(ht, params) ::tarvo::rhashtable_init_noprof(ht, params)
#define rhltable_init(hlt, params) ::tarvo::rhltable_init_noprof(hlt, params)

[[nodiscard]] void* rhashtable_insert_slow(rhashtable* ht, const void* key, rht_node* obj);
unsigned long* rht_bucket_nested(const rht_bucket_table* tbl, unsigned int hash);
unsigned long* __rht_bucket_nested(const rht_bucket_table* tbl, unsigned int hash);
unsigned long* rht_bucket_nested_insert(rhashtable* ht, rht_bucket_table* tbl, unsigned int hash);

void rhashtable_walk_enter(rhashtable* ht, rht_iterator* iter);
void rhashtable_walk_exit(rht_iterator* iter);
[[nodiscard]] int rhashtable_walk_start_check(rht_iterator* iter);
inline void rhashtable_walk_start(rht_iterator* iter) { (void)rhashtable_walk_start_check(iter); }
void* rhashtable_walk_next(rht_iterator* iter);
void* rhashtable_walk_peek(rht_iterator* iter);
void rhashtable_walk_stop(rht_iterator* iter);

void rhashtable_free_and_destroy(rhashtable* ht, void (*free_fn)(void* ptr, void* arg), void* arg);
void rhashtable_destroy(rhashtable* ht);
inline void rhltable_destroy(rhltable* hlt) { rhashtable_destroy(&hlt->ht); }

// ---- Layout helpers shared by the library and the inline fast paths ----

inline bool rht_is_a_nulls(const rht_node* p) { return reinterpret_cast<unsigned long>(p) & 1; }

inline rht_node* rht_nulls_marker(const unsigned long* bkt)
{
	return reinterpret_cast<rht_node*>(reinterpret_cast<unsigned long>(bkt) | 1);
}

// The first node, or the bucket's marker when empty.
inline rht_node* rht_ptr_word(unsigned long word, const unsigned long* bkt)
{
	word &= ~1UL;
	return word ? reinterpret_cast<rht_node*>(word) : rht_nulls_marker(bkt);
}

inline rht_node* rht_ptr_rcu(const unsigned long* bkt) { return rht_ptr_word(__atomic_load_n(bkt, __ATOMIC_ACQUIRE), bkt); }

// Under the bucket lock: the lock bit is ours, the rest is stable.
inline rht_node* rht_ptr_locked(const unsigned long* bkt) { return rht_ptr_word(READ_ONCE(*bkt), bkt); }

inline void* rht_obj(const rhashtable* ht, const rht_node* he)
{
	return const_cast<char*>(reinterpret_cast<const char*>(he)) - ht->p.head_offset;
}

inline unsigned long* rht_bucket(const rht_bucket_table* tbl, unsigned int hash)
{
	return unlikely(tbl->nest) ? rht_bucket_nested(tbl, hash) : const_cast<unsigned long*>(&tbl->buckets[hash]);
}

inline unsigned long* rht_bucket_var(rht_bucket_table* tbl, unsigned int hash)
{
	return unlikely(tbl->nest) ? __rht_bucket_nested(tbl, hash) : &tbl->buckets[hash];
}

inline unsigned long* rht_bucket_insert(rhashtable* ht, rht_bucket_table* tbl, unsigned int hash)
{
	return unlikely(tbl->nest) ? rht_bucket_nested_insert(ht, tbl, hash) : &tbl->buckets[hash];
}

inline unsigned int rht_bucket_index(const rht_bucket_table* tbl, u32 hash) { return hash & (tbl->size - 1); }

inline unsigned int rht_key_hashfn(const rhashtable* ht, const rht_bucket_table* tbl, const void* key)
{
	return rht_bucket_index(tbl, ht->p.hashfn(key, ht->key_len, tbl->hash_rnd));
}

inline unsigned int rht_head_hashfn(const rhashtable* ht, const rht_bucket_table* tbl, const rht_node* he)
{
	const char* obj = static_cast<const char*>(rht_obj(ht, he));
	if (ht->p.obj_hashfn)
		return rht_bucket_index(tbl, ht->p.obj_hashfn(obj, ht->p.key_len, tbl->hash_rnd));
	return rht_key_hashfn(ht, tbl, obj + ht->p.key_offset);
}

// 0 when obj holds key.
inline int rht_compare(rhashtable* ht, const void* key, const void* obj)
{
	if (ht->p.obj_cmpfn) {
		rht_compare_arg arg = { ht, key };
		return ht->p.obj_cmpfn(&arg, obj);
	}
	return __builtin_memcmp(static_cast<const char*>(obj) + ht->p.key_offset, key, ht->p.key_len);
}

// Bucket bit lock: interrupts off, then bit 0 set by an atomic OR.
inline unsigned long rht_lock(unsigned long* bkt)
{
	unsigned long flags;
	local_irq_save(flags);
	preempt_disable();
	while (__atomic_fetch_or(bkt, 1UL, __ATOMIC_ACQUIRE) & 1)
		cpu_relax();
	return flags;
}

inline void rht_unlock(unsigned long* bkt, unsigned long flags)
{
	__atomic_fetch_and(bkt, ~1UL, __ATOMIC_RELEASE);
	preempt_enable();
	local_irq_restore(flags);
}

// New head stored with the lock bit kept.
inline void rht_assign_locked(unsigned long* bkt, rht_node* obj)
{
	unsigned long word = rht_is_a_nulls(obj) ? 0 : reinterpret_cast<unsigned long>(obj);
	__atomic_store_n(bkt, word | 1, __ATOMIC_RELEASE);
}

// New head stored with the lock bit clear: the store also unlocks.
inline void rht_assign_unlock(unsigned long* bkt, rht_node* obj, unsigned long flags)
{
	unsigned long word = rht_is_a_nulls(obj) ? 0 : reinterpret_cast<unsigned long>(obj);
	__atomic_store_n(bkt, word, __ATOMIC_RELEASE);
	preempt_enable();
	local_irq_restore(flags);
}

// Thresholds, for a bucket table and the table's element count.
inline bool rht_grow_above_75(const rhashtable* ht, const rht_bucket_table* tbl)
{
	return static_cast<unsigned int>(atomic_read(&ht->nelems)) > (tbl->size / 4 * 3) &&
	       (!ht->p.max_size || tbl->size < ht->p.max_size);
}

inline bool rht_shrink_below_30(const rhashtable* ht, const rht_bucket_table* tbl)
{
	return static_cast<unsigned int>(atomic_read(&ht->nelems)) < (tbl->size * 3 / 10) &&
	       tbl->size > ht->p.min_size;
}

inline bool rht_grow_above_100(const rhashtable* ht, const rht_bucket_table* tbl)
{
	return static_cast<unsigned int>(atomic_read(&ht->nelems)) > tbl->size &&
	       (!ht->p.max_size || tbl->size < ht->p.max_size);
}

inline bool rht_grow_above_max(const rhashtable* ht, const rht_bucket_table*)
{
	return static_cast<unsigned int>(atomic_read(&ht->nelems)) >= ht->max_elems;
}

inline void rht_schedule_resize(rhashtable* ht)
{
	(void)rht_queue_work(&ht->run_work);
}

// ---- Inline operations of the callers ----

// The first node holding key, in any table of the chain. Caller holds RCU.
inline rht_node* __rhashtable_lookup(rhashtable* ht, const void* key)
{
	rht_bucket_table* tbl = rcu_dereference(ht->tbl);
	do {
		unsigned int hash = rht_key_hashfn(ht, tbl, key);
		unsigned long* bkt = rht_bucket(tbl, hash);
		rht_node* he;
	restart:
		for (he = rht_ptr_rcu(bkt); !rht_is_a_nulls(he); he = rcu_dereference(he->next)) {
			if (!rht_compare(ht, key, rht_obj(ht, he)))
				return he;
		}
		// Ended in another bucket's chain: a node moved under us.
		if (unlikely(he != rht_nulls_marker(bkt)))
			goto restart;
		// Not here: it may have been migrated already.
		tbl = rcu_dereference(tbl->future_tbl);
	} while (tbl);
	return nullptr;
}

// Under RCU: the object holding key, or NULL.
inline void* rhashtable_lookup(rhashtable* ht, const void* key)
{
	rht_node* he = __rhashtable_lookup(ht, key);
	return he ? rht_obj(ht, he) : nullptr;
}

inline void* rhashtable_lookup_fast(rhashtable* ht, const void* key)
{
	RcuReadGuard rcu;
	return rhashtable_lookup(ht, key);
}

// The first of the objects holding key (list table); walk with ->next.
inline rhl_node* rhltable_lookup(rhltable* hlt, const void* key)
{
	rht_node* he = __rhashtable_lookup(&hlt->ht, key);
	return he ? entry_of(he, rhl_node, rhead) : nullptr;
}

// Inserts without looking for the key.
[[nodiscard]] inline int rhashtable_insert_fast(rhashtable* ht, rht_node* obj)
{
	RcuReadGuard rcu;
	void* ret = rhashtable_insert_slow(ht, nullptr, obj);
	return IS_ERR(ret) ? static_cast<int>(PTR_ERR(ret)) : 0;
}

// Inserts unless an object with the same key is present (-EEXIST).
[[nodiscard]] inline int rhashtable_lookup_insert_fast(rhashtable* ht, rht_node* obj)
{
	RcuReadGuard rcu;
	const char* key = static_cast<const char*>(rht_obj(ht, obj)) + ht->p.key_offset;
	void* ret = rhashtable_insert_slow(ht, key, obj);
	if (IS_ERR(ret))
		return static_cast<int>(PTR_ERR(ret));
	return ret ? -EEXIST : 0;
}

// NULL when inserted, the existing object, or an error pointer.
[[nodiscard]] inline void* rhashtable_lookup_get_insert_key(rhashtable* ht, const void* key, rht_node* obj)
{
	RcuReadGuard rcu;
	return rhashtable_insert_slow(ht, key, obj);
}

[[nodiscard]] inline int rhltable_insert_key(rhltable* hlt, const void* key, rhl_node* list)
{
	RcuReadGuard rcu;
	void* ret = rhashtable_insert_slow(&hlt->ht, key, &list->rhead);
	return IS_ERR(ret) ? static_cast<int>(PTR_ERR(ret)) : 0;
}

[[nodiscard]] inline int rhltable_insert(rhltable* hlt, rhl_node* list)
{
	const char* key = static_cast<const char*>(rht_obj(&hlt->ht, &list->rhead)) + hlt->ht.p.key_offset;
	return rhltable_insert_key(hlt, key, list);
}

// Removes obj (list: the one list member); 0, or -ENOENT when absent.
[[nodiscard]] int rhashtable_remove(rhashtable* ht, rht_node* obj, rhl_node* list_member);

[[nodiscard]] inline int rhashtable_remove_fast(rhashtable* ht, rht_node* obj)
{
	return rhashtable_remove(ht, obj, nullptr);
}

[[nodiscard]] inline int rhltable_remove(rhltable* hlt, rhl_node* list)
{
	return rhashtable_remove(&hlt->ht, &list->rhead, list);
}

} // namespace tarvo
