// Resizable hash tables: set-up, the insert slow path, removal, nested
// bucket tables, the deferred resize, walkers and destruction.
#include <tarvo/log2.h>
#include <tarvo/minmax.h>
#include <tarvo/rhashtable.h>
#include <tarvo/slab.h>

namespace tarvo {

namespace {

constexpr unsigned int NESTED_SHIFT = 9; // 512 pointers per 4096-byte level
constexpr unsigned int NESTED_ENTRIES = 1u << NESTED_SHIFT;
constexpr size_t NESTED_LEVEL_BYTES = 4096;
constexpr unsigned long RCU_NOT_QUEUED = ~0UL;

// Shared empty bucket handed to readers of a missing nested level.
unsigned long empty_bucket;

u32 table_seed() { return lib_random_below(0); }

void yield_cpu() { cond_resched(); }

u32 jhash_bytes(const void* key, u32 len, u32 seed) { return jhash(key, len, seed); }

u32 jhash_words(const void* key, u32 len, u32 seed) { return jhash2(static_cast<const u32*>(key), len, seed); }

using nested_level = unsigned long; // 512 words: level pointers or buckets

// ---- Nested bucket tables ----

nested_level* nested_table_alloc(unsigned long* slot)
{
	auto* level = reinterpret_cast<nested_level*>(__atomic_load_n(slot, __ATOMIC_ACQUIRE));
	if (level)
		return level;
	level = static_cast<nested_level*>(kzalloc(NESTED_LEVEL_BYTES, GFP_ATOMIC));
	if (!level)
		return nullptr;
	// Empty buckets are all-zero words, so a new leaf needs no set-up.
	unsigned long expected = 0;
	if (!__atomic_compare_exchange_n(slot, &expected, reinterpret_cast<unsigned long>(level), false,
					 __ATOMIC_RELEASE, __ATOMIC_ACQUIRE)) {
		kfree(level);
		return reinterpret_cast<nested_level*>(expected);
	}
	return level;
}

void nested_table_free(nested_level* level, unsigned int size)
{
	// size: buckets below this level.
	if (size > NESTED_ENTRIES) {
		unsigned int below = size >> NESTED_SHIFT;
		for (unsigned int i = 0; i < NESTED_ENTRIES; i++) {
			auto* child = reinterpret_cast<nested_level*>(level[i]);
			if (child)
				nested_table_free(child, below);
		}
	}
	kfree(level);
}

void bucket_table_free(rht_bucket_table* tbl)
{
	if (tbl->nest) {
		auto* top = reinterpret_cast<nested_level*>(tbl->buckets[0]);
		unsigned int below = tbl->size >> tbl->nest;
		for (unsigned int i = 0; i < (1u << tbl->nest); i++) {
			auto* child = reinterpret_cast<nested_level*>(top[i]);
			if (child)
				nested_table_free(child, below);
		}
		kfree(top);
	}
	kfree(tbl);
}

void bucket_table_free_rcu(rcu_head* head) { bucket_table_free(entry_of(head, rht_bucket_table, rcu)); }

rht_bucket_table* nested_bucket_table_alloc(unsigned int nbuckets, gfp_t gfp)
{
	if (nbuckets < (1u << (NESTED_SHIFT + 1)))
		return nullptr;
	auto* tbl = static_cast<rht_bucket_table*>(kzalloc(sizeof(rht_bucket_table) + sizeof(unsigned long), gfp));
	if (!tbl)
		return nullptr;
	if (!nested_table_alloc(&tbl->buckets[0])) {
		kfree(tbl);
		return nullptr;
	}
	tbl->nest = (ilog2(nbuckets) - 1) % NESTED_SHIFT + 1;
	return tbl;
}

rht_bucket_table* bucket_table_alloc(unsigned int nbuckets, gfp_t gfp)
{
	size_t bytes = sizeof(rht_bucket_table) + static_cast<size_t>(nbuckets) * sizeof(unsigned long);
	auto* tbl = static_cast<rht_bucket_table*>(kzalloc(bytes, gfp | (gfpflags_allow_blocking(gfp) ? 0 : __GFP_NOWARN)));
	if (!tbl && !gfpflags_allow_blocking(gfp))
		tbl = nested_bucket_table_alloc(nbuckets, gfp);
	if (!tbl)
		return nullptr;
	tbl->size = nbuckets;
	INIT_LIST_HEAD(&tbl->walkers);
	tbl->rcu.func = reinterpret_cast<rcu_callback_t>(RCU_NOT_QUEUED);
	tbl->hash_rnd = table_seed();
	return tbl;
}

rht_bucket_table* last_table(rht_bucket_table* tbl)
{
	rht_bucket_table* next;
	while ((next = rcu_dereference(tbl->future_tbl)))
		tbl = next;
	return tbl;
}

// ---- Resizing ----
//
// Inserters attach future tables without the resize mutex, so even under
// it future_tbl is read with the ordering of a published pointer.

// Attaches new_tbl after old_tbl; -EEXIST when another got there first.
int rehash_attach(rht_bucket_table* old_tbl, rht_bucket_table* new_tbl)
{
	rht_bucket_table* expected = nullptr;
	if (!__atomic_compare_exchange_n(&old_tbl->future_tbl, &expected, new_tbl, false, __ATOMIC_RELEASE,
					 __ATOMIC_RELAXED))
		return -EEXIST;
	return 0;
}

int rehash_alloc(rht_bucket_table* old_tbl, unsigned int size)
{
	rht_bucket_table* new_tbl = bucket_table_alloc(size, GFP_KERNEL);
	if (!new_tbl)
		return -ENOMEM;
	int err = rehash_attach(old_tbl, new_tbl);
	if (err)
		bucket_table_free(new_tbl);
	return err;
}

int shrink(rhashtable* ht)
{
	rht_bucket_table* old_tbl = rcu_dereference_protected(ht->tbl);
	unsigned int nelems = atomic_read(&ht->nelems);
	unsigned int size = nelems ? roundup_pow_of_two(nelems * 3 / 2) : 0;
	if (size < ht->p.min_size)
		size = ht->p.min_size;
	if (old_tbl->size <= size)
		return 0;
	if (rcu_dereference(old_tbl->future_tbl))
		return -EEXIST;
	return rehash_alloc(old_tbl, size);
}

// Moves the last node of an old bucket (locked by the caller) to the head
// of its bucket in the newest table. -ENOENT when the bucket is empty.
int rehash_one(rhashtable* ht, unsigned long* old_bkt)
{
	rht_bucket_table* old_tbl = rcu_dereference_protected(ht->tbl);
	rht_bucket_table* new_tbl = last_table(rcu_dereference(old_tbl->future_tbl));
	if (new_tbl->nest)
		return -EAGAIN;

	rht_node* entry = rht_ptr_locked(old_bkt);
	if (rht_is_a_nulls(entry))
		return -ENOENT;
	rht_node** pprev = nullptr;
	rht_node* next;
	while (!rht_is_a_nulls(next = entry->next)) {
		pprev = &entry->next;
		entry = next;
	}

	unsigned int new_hash = rht_head_hashfn(ht, new_tbl, entry);
	unsigned long* new_bkt = &new_tbl->buckets[new_hash];
	unsigned long flags = rht_lock(new_bkt);
	WRITE_ONCE(entry->next, rht_ptr_locked(new_bkt));
	rht_assign_unlock(new_bkt, entry, flags);

	// Readers that still reach entry through the old chain run on into
	// the new one, end at a foreign marker and restart.
	if (pprev)
		rcu_assign_pointer(*pprev, next);
	else
		rht_assign_locked(old_bkt, next);
	return 0;
}

int rehash_chain(rhashtable* ht, unsigned int old_hash)
{
	rht_bucket_table* old_tbl = rcu_dereference_protected(ht->tbl);
	unsigned long* bkt = rht_bucket_var(old_tbl, old_hash);
	if (!bkt)
		return 0; // a nested level never allocated: nothing there
	unsigned long flags = rht_lock(bkt);
	int err;
	while (!(err = rehash_one(ht, bkt)))
		;
	if (err == -ENOENT)
		err = 0;
	rht_unlock(bkt, flags);
	return err;
}

int rehash_table(rhashtable* ht)
{
	rht_bucket_table* old_tbl = rcu_dereference_protected(ht->tbl);
	rht_bucket_table* new_tbl = rcu_dereference(old_tbl->future_tbl);
	if (!new_tbl)
		return 0;
	for (unsigned int old_hash = 0; old_hash < old_tbl->size; old_hash++) {
		int err = rehash_chain(ht, old_hash);
		if (err)
			return err;
		yield_cpu();
	}

	rcu_assign_pointer(ht->tbl, new_tbl);
	{
		SpinGuard guard(ht->lock);
		rht_walker* walker;
		list_for_each_entry(walker, &old_tbl->walkers, list)
			walker->tbl = nullptr;
		// Queued under the walker lock, so that a walker stopping now
		// sees the marker change and does not park on the old table.
		call_rcu(&old_tbl->rcu, bucket_table_free_rcu);
	}
	return rcu_dereference(new_tbl->future_tbl) ? -EAGAIN : 0;
}

void deferred_worker(rht_work* work)
{
	rhashtable* ht = entry_of(work, rhashtable, run_work);
	int err = 0;
	// The mutex, not RCU, keeps the tables alive here: only this worker
	// and destruction retire them.
	rht_mutex_lock(&ht->mutex);
	rht_bucket_table* tbl = last_table(rcu_dereference_protected(ht->tbl));
	if (rht_grow_above_75(ht, tbl))
		err = rehash_alloc(tbl, tbl->size * 2);
	else if (ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl))
		err = shrink(ht);
	else if (tbl->nest)
		err = rehash_alloc(tbl, tbl->size);
	if (!err || err == -EEXIST) {
		int nerr = rehash_table(ht);
		err = err ? err : nerr;
	}
	rht_mutex_unlock(&ht->mutex);
	if (err)
		rht_schedule_resize(ht);
}

// A synchronous rehash from the insert path: atomic allocation, attached
// after tbl. 0 when a future table is now in place.
int insert_rehash(rhashtable* ht, rht_bucket_table* tbl)
{
	unsigned int size = tbl->size;
	if (rht_grow_above_75(ht, tbl))
		size *= 2;
	else if (tbl != rcu_dereference(ht->tbl))
		return -EBUSY; // a same-size rehash of a table already being left

	rht_bucket_table* new_tbl = bucket_table_alloc(size, GFP_ATOMIC | __GFP_NOWARN);
	if (!new_tbl) {
		rht_schedule_resize(ht);
		return -ENOMEM;
	}
	if (rehash_attach(tbl, new_tbl))
		bucket_table_free(new_tbl);
	rht_schedule_resize(ht);
	return 0;
}

enum class InsertOutcome { done, try_again, next_table };

// Step 2 and 3 of an insert on one bucket table. On done, *result is the
// caller's return value.
InsertOutcome insert_one(rhashtable* ht, rht_bucket_table* tbl, unsigned long* bkt, const void* key,
			 rht_node* obj, void** result)
{
	unsigned long flags = rht_lock(bkt);
	unsigned int budget = RHT_ELASTICITY;
	rht_node* head = rht_ptr_locked(bkt);
	rht_node** pprev = nullptr;
	rht_node* he;
	for (he = head; !rht_is_a_nulls(he); pprev = &he->next, he = he->next) {
		budget--;
		if (!key || rht_compare(ht, key, rht_obj(ht, he))) {
			continue;
		}
		if (!ht->rhlist) {
			rht_unlock(bkt, flags);
			*result = rht_obj(ht, he);
			return InsertOutcome::done;
		}
		// List table: the new object leads the key's list.
		rhl_node* list = entry_of(obj, rhl_node, rhead);
		list->next = entry_of(he, rhl_node, rhead);
		obj->next = he->next;
		if (pprev) {
			rcu_assign_pointer(*pprev, obj);
			rht_unlock(bkt, flags);
		} else {
			rht_assign_unlock(bkt, obj, flags);
		}
		*result = nullptr;
		return InsertOutcome::done;
	}

	if (rcu_dereference(tbl->future_tbl)) {
		rht_unlock(bkt, flags);
		return InsertOutcome::next_table;
	}
	InsertOutcome outcome = InsertOutcome::done;
	if (budget == 0 || rht_grow_above_100(ht, tbl)) {
		outcome = InsertOutcome::try_again;
	} else if (rht_grow_above_max(ht, tbl)) {
		*result = ERR_PTR(-E2BIG);
	} else {
		obj->next = head;
		if (ht->rhlist)
			entry_of(obj, rhl_node, rhead)->next = nullptr;
		atomic_inc(&ht->nelems);
		rht_assign_unlock(bkt, obj, flags);
		if (rht_grow_above_75(ht, tbl))
			rht_schedule_resize(ht);
		*result = nullptr;
		return InsertOutcome::done;
	}
	rht_unlock(bkt, flags);
	return outcome;
}

// Unlinks obj (a list table: list_member) from the locked bucket and
// unlocks it. -ENOENT when not there, 1 when a chain entry left (one
// element fewer), 0 when only a list member did.
int remove_one(rhashtable* ht, unsigned long* bkt, rht_node* obj, rhl_node* list_member, unsigned long flags)
{
	rht_node** pprev = nullptr;
	for (rht_node* he = rht_ptr_locked(bkt); !rht_is_a_nulls(he); pprev = &he->next, he = he->next) {
		rht_node* replacement = he->next;
		int counted = 1;
		if (list_member) {
			rhl_node* l = entry_of(he, rhl_node, rhead);
			rhl_node** lpprev = nullptr;
			while (l && l != list_member) {
				lpprev = &l->next;
				l = l->next;
			}
			if (!l)
				continue;
			if (lpprev) {
				rcu_assign_pointer(*lpprev, l->next);
				rht_unlock(bkt, flags);
				return 0;
			}
			if (l->next) {
				// The next object of the key takes the chain place.
				WRITE_ONCE(l->next->rhead.next, he->next);
				replacement = &l->next->rhead;
				counted = 0;
			}
		} else if (he != obj) {
			continue;
		}
		if (pprev) {
			rcu_assign_pointer(*pprev, replacement);
			rht_unlock(bkt, flags);
		} else {
			rht_assign_unlock(bkt, replacement, flags);
		}
		return counted;
	}
	rht_unlock(bkt, flags);
	return -ENOENT;
}

} // namespace

unsigned long* __rht_bucket_nested(const rht_bucket_table* tbl, unsigned int hash)
{
	unsigned int index = hash & ((1u << tbl->nest) - 1);
	unsigned int size = tbl->size >> tbl->nest;
	unsigned int subhash = hash >> tbl->nest;
	auto* top = reinterpret_cast<nested_level*>(__atomic_load_n(&tbl->buckets[0], __ATOMIC_ACQUIRE));
	auto* level = reinterpret_cast<nested_level*>(__atomic_load_n(&top[index], __ATOMIC_ACQUIRE));
	while (level && size > NESTED_ENTRIES) {
		index = subhash & (NESTED_ENTRIES - 1);
		level = reinterpret_cast<nested_level*>(__atomic_load_n(&level[index], __ATOMIC_ACQUIRE));
		size >>= NESTED_SHIFT;
		subhash >>= NESTED_SHIFT;
	}
	return level ? &level[subhash] : nullptr;
}

unsigned long* rht_bucket_nested(const rht_bucket_table* tbl, unsigned int hash)
{
	unsigned long* bkt = __rht_bucket_nested(tbl, hash);
	return bkt ? bkt : &empty_bucket;
}

unsigned long* rht_bucket_nested_insert(rhashtable*, rht_bucket_table* tbl, unsigned int hash)
{
	unsigned int index = hash & ((1u << tbl->nest) - 1);
	unsigned int size = tbl->size >> tbl->nest;
	auto* top = reinterpret_cast<nested_level*>(tbl->buckets[0]);
	nested_level* level = nested_table_alloc(&top[index]);
	hash >>= tbl->nest;
	while (level && size > NESTED_ENTRIES) {
		index = hash & (NESTED_ENTRIES - 1);
		level = nested_table_alloc(&level[index]);
		size >>= NESTED_SHIFT;
		hash >>= NESTED_SHIFT;
	}
	return level ? &level[hash] : nullptr;
}

int rhashtable_init_noprof(rhashtable* ht, const rht_params* params)
{
	if ((!params->key_len && !params->obj_hashfn) || (params->obj_hashfn && !params->obj_cmpfn))
		return -EINVAL;

	*ht = rhashtable{};
	spin_lock_init(&ht->lock);
	ht->p = *params;

	if (params->min_size)
		ht->p.min_size = static_cast<u16>(roundup_pow_of_two(params->min_size));
	ht->max_elems = 1u << 31;
	if (params->max_size) {
		ht->p.max_size = static_cast<unsigned int>(rounddown_pow_of_two(params->max_size));
		if (ht->p.max_size <= 0x3fffffffu)
			ht->max_elems = ht->p.max_size * 2;
	}
	if (ht->p.min_size < RHT_MIN_SIZE)
		ht->p.min_size = RHT_MIN_SIZE;

	unsigned int size;
	if (params->nelem_hint)
		size = max_t<unsigned int>(ht->p.min_size, roundup_pow_of_two(params->nelem_hint * 4 / 3));
	else
		size = max_t<unsigned int>(RHT_DEFAULT_SIZE, ht->p.min_size);

	ht->key_len = ht->p.key_len;
	if (!params->hashfn) {
		ht->p.hashfn = jhash_bytes;
		if (!(ht->key_len & (sizeof(u32) - 1))) {
			ht->key_len /= sizeof(u32);
			ht->p.hashfn = jhash_words;
		}
	}

	rht_bucket_table* tbl = bucket_table_alloc(size, GFP_KERNEL);
	if (!tbl) {
		size = max_t<unsigned int>(ht->p.min_size, RHT_MIN_SIZE);
		tbl = bucket_table_alloc(size, GFP_KERNEL | __GFP_NOFAIL);
		// An allocation that cannot fail, failing, is a broken allocator.
		BUG_ON(!tbl);
	}
	atomic_set(&ht->nelems, 0);
	ht->run_work.func = deferred_worker;
	INIT_LIST_HEAD(&ht->run_work.entry);
	INIT_WORK(&ht->run_work.item, rht_work_run);
	rcu_assign_pointer(ht->tbl, tbl);
	return 0;
}

int rhltable_init_noprof(rhltable* hlt, const rht_params* params)
{
	int err = rhashtable_init_noprof(&hlt->ht, params);
	hlt->ht.rhlist = true;
	return err;
}

void* rhashtable_insert_slow(rhashtable* ht, const void* key, rht_node* obj)
{
	for (;;) {
		RcuReadGuard rcu;
		rht_bucket_table* tbl = rcu_dereference(ht->tbl);
		InsertOutcome outcome;
		void* result = nullptr;
		do {
			unsigned int hash = rht_head_hashfn(ht, tbl, obj);
			unsigned long* bkt = rcu_dereference(tbl->future_tbl) ? rht_bucket_var(tbl, hash)
									     : rht_bucket_insert(ht, tbl, hash);
			if (!bkt) {
				rht_bucket_table* next = rcu_dereference(tbl->future_tbl);
				outcome = next ? InsertOutcome::next_table : InsertOutcome::try_again;
				if (next)
					tbl = next;
				continue;
			}
			outcome = insert_one(ht, tbl, bkt, key, obj, &result);
			if (outcome == InsertOutcome::next_table)
				tbl = rcu_dereference(tbl->future_tbl);
		} while (outcome == InsertOutcome::next_table);

		if (outcome == InsertOutcome::done)
			return result;

		int err = insert_rehash(ht, tbl);
		if (err && !rcu_dereference(tbl->future_tbl))
			return ERR_PTR(err);
	}
}

int rhashtable_remove(rhashtable* ht, rht_node* obj, rhl_node* list_member)
{
	RcuReadGuard rcu;
	// Not in a table: it may have been migrated to a newer one.
	for (rht_bucket_table* tbl = rcu_dereference(ht->tbl); tbl; tbl = rcu_dereference(tbl->future_tbl)) {
		unsigned long* bkt = rht_bucket_var(tbl, rht_head_hashfn(ht, tbl, obj));
		if (!bkt)
			continue;
		unsigned long flags = rht_lock(bkt);
		int found = remove_one(ht, bkt, obj, list_member, flags);
		if (found < 0)
			continue;
		if (found > 0) {
			atomic_dec(&ht->nelems);
			if (unlikely(ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl)))
				rht_schedule_resize(ht);
		}
		return 0;
	}
	return -ENOENT;
}

void rhashtable_walk_enter(rhashtable* ht, rht_iterator* iter)
{
	iter->ht = ht;
	iter->p = nullptr;
	iter->slot = 0;
	iter->skip = 0;
	iter->end_of_table = false;
	SpinGuard guard(ht->lock);
	iter->walker.tbl = rcu_dereference_protected(ht->tbl);
	list_add(&iter->walker.list, &iter->walker.tbl->walkers);
}

void rhashtable_walk_exit(rht_iterator* iter)
{
	SpinGuard guard(iter->ht->lock);
	if (iter->walker.tbl)
		list_del(&iter->walker.list);
}

int rhashtable_walk_start_check(rht_iterator* iter)
{
	rhashtable* ht = iter->ht;
	bool rhlist = ht->rhlist;
	rcu_read_lock();
	{
		SpinGuard guard(ht->lock);
		if (iter->walker.tbl)
			list_del(&iter->walker.list);
	}
	if (iter->end_of_table)
		return 0;
	if (!iter->walker.tbl) {
		// A resize retired our table: start again on the current one.
		iter->walker.tbl = rcu_dereference(ht->tbl);
		iter->slot = 0;
		iter->skip = 0;
		return -EAGAIN;
	}
	if (iter->p && !rhlist) {
		// Find the current node again and recount its position.
		unsigned int skip = 0;
		rht_node* p;
		for (p = rht_ptr_rcu(rht_bucket(iter->walker.tbl, iter->slot)); !rht_is_a_nulls(p);
		     p = rcu_dereference(p->next)) {
			skip++;
			if (p == iter->p) {
				iter->skip = skip;
				return 0;
			}
		}
		iter->p = nullptr;
	} else if (iter->p && rhlist) {
		unsigned int skip = 0;
		rht_node* p;
		for (p = rht_ptr_rcu(rht_bucket(iter->walker.tbl, iter->slot)); !rht_is_a_nulls(p);
		     p = rcu_dereference(p->next)) {
			for (rhl_node* list = entry_of(p, rhl_node, rhead); list; list = rcu_dereference(list->next)) {
				skip++;
				if (list == iter->list) {
					iter->p = p;
					iter->skip = skip;
					return 0;
				}
			}
		}
		iter->p = nullptr;
	}
	return 0;
}

namespace {

// Scans from the iterator's slot, skipping entries already returned.
void* walk_next_slot(rht_iterator* iter)
{
	rhashtable* ht = iter->ht;
	rht_bucket_table* tbl = iter->walker.tbl;
	bool rhlist = ht->rhlist;

	if (!tbl)
		return nullptr;
	for (; iter->slot < tbl->size; iter->slot++) {
		unsigned int skip = iter->skip;
		rht_node* p;
		rhl_node* list = nullptr;
		for (p = rht_ptr_rcu(rht_bucket(tbl, iter->slot)); !rht_is_a_nulls(p); p = rcu_dereference(p->next)) {
			if (rhlist) {
				list = entry_of(p, rhl_node, rhead);
				do {
					if (!skip)
						goto found;
					skip--;
					list = rcu_dereference(list->next);
				} while (list);
				continue;
			}
			if (!skip)
				goto found;
			skip--;
		}
		iter->skip = 0;
		continue;
	found:
		iter->p = p;
		iter->list = list;
		iter->skip++;
		return rhlist ? static_cast<void*>(rht_obj(ht, &list->rhead)) : rht_obj(ht, p);
	}

	iter->p = nullptr;
	// Objects may have moved on to a newer table.
	iter->walker.tbl = rcu_dereference(tbl->future_tbl);
	if (iter->walker.tbl) {
		iter->slot = 0;
		iter->skip = 0;
		return ERR_PTR(-EAGAIN);
	}
	iter->end_of_table = true;
	return nullptr;
}

} // namespace

void* rhashtable_walk_next(rht_iterator* iter)
{
	rhashtable* ht = iter->ht;
	rht_node* p = iter->p;
	if (p) {
		if (ht->rhlist && iter->list) {
			rhl_node* list = rcu_dereference(iter->list->next);
			if (list) {
				iter->list = list;
				iter->skip++;
				return rht_obj(ht, &list->rhead);
			}
		}
		p = rcu_dereference(p->next);
		if (!rht_is_a_nulls(p)) {
			iter->skip++;
			iter->p = p;
			iter->list = ht->rhlist ? entry_of(p, rhl_node, rhead) : nullptr;
			return rht_obj(ht, p);
		}
		// At the end of this bucket: on to the next slot.
		iter->skip = 0;
		iter->slot++;
	}
	return walk_next_slot(iter);
}

void* rhashtable_walk_peek(rht_iterator* iter)
{
	rhashtable* ht = iter->ht;
	if (iter->p)
		return ht->rhlist && iter->list ? static_cast<void*>(rht_obj(ht, &iter->list->rhead))
						: rht_obj(ht, iter->p);
	// No current object: find the next one without consuming it.
	if (iter->skip)
		iter->skip--;
	return walk_next_slot(iter);
}

void rhashtable_walk_stop(rht_iterator* iter)
{
	rht_bucket_table* tbl = iter->walker.tbl;
	if (tbl) {
		rhashtable* ht = iter->ht;
		SpinGuard guard(ht->lock);
		auto marker = reinterpret_cast<unsigned long>(tbl->rcu.func);
		if (marker == RCU_NOT_QUEUED) {
			list_add(&iter->walker.list, &tbl->walkers);
		} else {
			// The table's free is queued: do not park on it.
			WARN_ON_ONCE(marker != reinterpret_cast<unsigned long>(bucket_table_free_rcu));
			iter->walker.tbl = nullptr;
		}
	}
	rcu_read_unlock();
}

void rhashtable_free_and_destroy(rhashtable* ht, void (*free_fn)(void* ptr, void* arg), void* arg)
{
	(void)rht_cancel_work_sync(&ht->run_work);
	rht_mutex_lock(&ht->mutex);
	rht_bucket_table* tbl = rcu_dereference_protected(ht->tbl);
	while (tbl) {
		if (free_fn) {
			for (unsigned int i = 0; i < tbl->size; i++) {
				unsigned long* bkt = rht_bucket_var(tbl, i);
				if (!bkt)
					continue;
				rht_node* pos = rht_ptr_locked(bkt);
				while (!rht_is_a_nulls(pos)) {
					rht_node* next = pos->next;
					if (ht->rhlist) {
						rhl_node* list = entry_of(pos, rhl_node, rhead);
						while (list) {
							rhl_node* lnext = list->next;
							free_fn(rht_obj(ht, &list->rhead), arg);
							list = lnext;
						}
					} else {
						free_fn(rht_obj(ht, pos), arg);
					}
					pos = next;
				}
				yield_cpu();
			}
		}
		rht_bucket_table* next = rcu_dereference(tbl->future_tbl);
		bucket_table_free(tbl);
		tbl = next;
	}
	ht->tbl = nullptr;
	rht_mutex_unlock(&ht->mutex);
}

void rhashtable_destroy(rhashtable* ht) { rhashtable_free_and_destroy(ht, nullptr, nullptr); }

} // namespace tarvo
