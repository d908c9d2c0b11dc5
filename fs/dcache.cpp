// The dentry cache: allocation, the global hash of (parent, name), the
// lock-free and locked lookups, parallel lookup of a missing name,
// unhashing, aliases and name snapshots.
#include "dcache_internal.h"

#include <tarvo/bug.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/kmem_cache.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/wait.h>

namespace tarvo {

rename_seqlock rename_lock;

atomic_long_t dentry_stat_total;
atomic_long_t dentry_stat_unused;
atomic_long_t dentry_stat_negative;

namespace {

kmem_cache* dentry_cache;
hlist_bl_head* dcache_hash;
unsigned int dcache_hash_shift = 32;
hlist_bl_head dcache_fallback_hash[2];

constexpr unsigned int LOOKUP_WAIT_BUCKETS = 1024;
hlist_bl_head lookup_wait_hash[LOOKUP_WAIT_BUCKETS];

hlist_bl_head* lookup_wait_bucket(const dentry* parent, u32 hash)
{
	u32 key = u32(((uintptr_t(parent) >> 6) + hash) * 0x61c88647u);
	return &lookup_wait_hash[key >> 22];
}

// Anonymous pseudo entries name themselves "/name (deleted)"-style when
// printed; the path code calls dname.
char* anon_dname(dentry* d, char* buffer, int length)
{
	static const char deleted[] = " (deleted)";
	int need = 1 + int(d->d_qname.length) + int(sizeof(deleted) - 1) + 1;
	if (need > length)
		return static_cast<char*>(ERR_PTR(-ENAMETOOLONG));
	char* end = buffer + length - 1;
	*end = 0;
	char* p = end - (need - 1);
	p[0] = '/';
	memcpy(p + 1, d->d_qname.chars, d->d_qname.length);
	memcpy(p + 1 + d->d_qname.length, deleted, sizeof(deleted) - 1);
	return p;
}

const dentry_operations anon_ops = { .dname = anon_dname };

} // namespace

// ---- Locks shared by the cache files ----

void rename_lock_write_begin()
{
	spin_lock(&rename_lock.lock);
	write_seqcount_begin(&rename_lock.seq);
}

void rename_lock_write_end()
{
	write_seqcount_end(&rename_lock.seq);
	spin_unlock(&rename_lock.lock);
}

unsigned int rename_lock_read_begin() { return read_seqcount_begin(&rename_lock.seq); }
bool rename_lock_read_retry(unsigned int seq) { return read_seqcount_retry(&rename_lock.seq, seq); }

hlist_bl_head* dcache_bucket(u32 hash)
{
	if (!dcache_hash)
		return &dcache_fallback_hash[hash >> 31];
	return &dcache_hash[hash >> dcache_hash_shift];
}

// ---- Start-up ----

// Sets up the hash over `table` of 2^order_bits zeroed buckets (boot memory).
void dcache_hash_install(hlist_bl_head* table, unsigned int log2_buckets)
{
	dcache_hash = table;
	dcache_hash_shift = 32 - log2_buckets;
}

void dcache_caches_create()
{
	if (dentry_cache)
		return;
	for (auto& head : lookup_wait_hash)
		INIT_HLIST_BL_HEAD(&head);
	spin_lock_init(&rename_lock.lock);
	dentry_cache = kmem_cache_create("dentry", sizeof(dentry), 8, SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, nullptr);
}

// ---- Allocation ----

void d_set_d_op(dentry* d, const dentry_operations* ops)
{
	constexpr u32 op_bits = DN_HASH_OP | DN_COMPARE_OP | DN_REVALIDATE_OP | DN_WEAK_REVALIDATE_OP |
				DN_DELETE_OP | DN_PRUNE_OP | DN_REAL_OP;
	WARN_ON_ONCE(d->d_op_table);
	WARN_ON_ONCE(d->d_state_flags & op_bits);
	d->d_op_table = ops;
	if (!ops)
		return;
	u32 flags = 0;
	if (ops->hash)
		flags |= DN_HASH_OP;
	if (ops->compare)
		flags |= DN_COMPARE_OP;
	if (ops->revalidate)
		flags |= DN_REVALIDATE_OP;
	if (ops->weak_revalidate)
		flags |= DN_WEAK_REVALIDATE_OP;
	if (ops->d_delete)
		flags |= DN_DELETE_OP;
	if (ops->prune)
		flags |= DN_PRUNE_OP;
	if (ops->real)
		flags |= DN_REAL_OP;
	d->d_state_flags |= flags;
}

void dentry_name_put(long_name_block* block)
{
	if (atomic_dec_and_test(&block->count))
		kvfree_call_rcu(&block->rcu, block);
}

dentry* dentry_alloc_raw(vfs_superblock* sb, const hashed_name* name)
{
	dcache_caches_create();
	auto* d = static_cast<dentry*>(kmem_cache_alloc_noprof(dentry_cache, GFP_KERNEL | __GFP_ZERO));
	if (!d)
		return nullptr;
	d->d_iname[DNAME_INLINE_LEN - 1] = 0;
	const hashed_name* src = name ? name : &slash_name;
	char* dname;
	if (src->length < DNAME_INLINE_LEN) {
		dname = reinterpret_cast<char*>(d->d_iname);
	} else {
		auto* block = static_cast<long_name_block*>(
			kmalloc(sizeof(long_name_block) + src->length + 1, GFP_KERNEL_ACCOUNT));
		if (!block) {
			kmem_cache_free(dentry_cache, d);
			return nullptr;
		}
		atomic_set(&block->count, 1);
		dname = block->name;
	}
	memcpy(dname, src->chars, src->length);
	dname[src->length] = 0;
	d->d_qname.chars = dname;
	d->d_qname.hash_length = name ? name->hash_length : hashlen_create(0, 1);

	d->d_ref.count = 1;
	spin_lock_init(&d->d_ref.lock);
	d->d_parent_entry = d;
	d->d_super = sb;
	INIT_LIST_HEAD(&d->d_lru_link);
	INIT_HLIST_HEAD(&d->d_child_list);
	INIT_HLIST_NODE(&d->d_alias_link);
	INIT_HLIST_NODE(&d->d_sibling_link);
	INIT_HLIST_BL_NODE(&d->d_hash_link);
	d_set_d_op(d, sb ? sb->dentry_ops : nullptr);
	if (d->d_op_table && d->d_op_table->init && d->d_op_table->init(d)) {
		if (!dname_is_inline(d))
			kfree(dname_external(d));
		kmem_cache_free(dentry_cache, d);
		return nullptr;
	}
	atomic_inc(&dentry_stat_total);
	return d;
}

void dentry_free_memory(dentry* d)
{
	WARN_ON(!hlist_unhashed(&d->d_alias_link));
	if (!dname_is_inline(d))
		dentry_name_put(dname_external(d));
	// Lock-free walkers may still look at the record until a grace period
	// passed; entries that are never looked up go at once.
	if (d->d_state_flags & DN_NO_RCU_FREE)
		kmem_cache_free(dentry_cache, d);
	else
		call_rcu(&d->d_rcu_head, [](rcu_head* head) {
			kmem_cache_free(dentry_cache, container_of(head, dentry, d_rcu_head));
		});
}

dentry* d_alloc(dentry* parent, const hashed_name* name)
{
	dentry* d = dentry_alloc_raw(parent->d_super, name);
	if (!d)
		return nullptr;
	spin_lock(&parent->d_ref.lock);
	parent->d_ref.count++;
	d->d_parent_entry = parent;
	hlist_add_head(&d->d_sibling_link, &parent->d_child_list);
	spin_unlock(&parent->d_ref.lock);
	return d;
}

dentry* d_alloc_anon(vfs_superblock* sb) { return dentry_alloc_raw(sb, nullptr); }

dentry* d_alloc_name(dentry* parent, const char* name)
{
	hashed_name q;
	q.chars = name;
	q.hash_length = hashlen_string(parent, name);
	return d_alloc(parent, &q);
}

dentry* dentry_alloc_pseudo(vfs_superblock* sb, const hashed_name* name)
{
	dentry* d = dentry_alloc_raw(sb, name);
	if (!d)
		return nullptr;
	d->d_state_flags |= DN_NO_RCU_FREE;
	if (!sb->dentry_ops)
		d_set_d_op(d, &anon_ops);
	return d;
}

dentry* dentry_alloc_cursor(dentry* parent)
{
	dentry* d = d_alloc_anon(parent->d_super);
	if (!d)
		return nullptr;
	d->d_state_flags |= DN_CURSOR;
	d->d_parent_entry = dentry_get(parent);
	return d;
}

// ---- Types ----

u32 dentry_type_for_inode(inode* i)
{
	if (!i)
		return DN_TYPE_NEGATIVE;
	u32 type;
	if (S_ISDIR(i->mode)) {
		type = DN_TYPE_DIR;
		if (!(i->op_flags & IOP_LOOKUP)) {
			if (i->ops && i->ops->lookup)
				i->op_flags |= IOP_LOOKUP;
			else
				type = DN_TYPE_AUTODIR;
		}
	} else if (!(i->op_flags & IOP_NOFOLLOW) && i->ops && i->ops->get_link) {
		type = DN_TYPE_SYMLINK;
	} else {
		if (!(i->ops && i->ops->get_link))
			i->op_flags |= IOP_NOFOLLOW;
		type = S_ISREG(i->mode) ? DN_TYPE_REGULAR : DN_TYPE_SPECIAL;
	}
	if (i->flags & S_AUTOMOUNT)
		type |= DN_NEEDS_AUTOMOUNT;
	return type;
}

void dentry_set_type(dentry* d, u32 type)
{
	u32 flags = d->d_state_flags & ~(DN_TYPE_MASK | DN_NEEDS_AUTOMOUNT);
	WRITE_ONCE(d->d_state_flags, flags | type);
}

// ---- Comparison ----

namespace {

// Eight bytes at a time; the last partial word is read only as far as the
// length, so no byte past either name is touched.
bool name_bytes_equal(const char* a, const char* b, unsigned int length)
{
	u64 wa, wb;
	for (; length >= 8; a += 8, b += 8, length -= 8) {
		__builtin_memcpy(&wa, a, sizeof(wa));
		__builtin_memcpy(&wb, b, sizeof(wb));
		if (wa != wb)
			return false;
	}
	u64 diff = 0;
	for (unsigned int i = 0; i < length; i++)
		diff |= u64(u8(a[i]) ^ u8(b[i])) << (8 * i);
	return diff == 0;
}

} // namespace

bool d_same_name(const dentry* d, const dentry* parent, const hashed_name* name)
{
	if (parent->d_state_flags & DN_COMPARE_OP)
		return parent->d_op_table->compare(d, d->d_qname.length, d->d_qname.chars, name) == 0;
	return d->d_qname.length == name->length && name_bytes_equal(d->d_qname.chars, name->chars, name->length);
}

// ---- Lookup ----

dentry* dentry_lookup_lockfree(const dentry* parent, const hashed_name* name, unsigned int* seqp)
{
	hlist_bl_head* b = dcache_bucket(name->hash);
	bool compare_op = parent->d_state_flags & DN_COMPARE_OP;
	for (hlist_bl_node* n = hlist_bl_first(b); n; n = hlist_bl_next(n)) {
		dentry* d = container_of(n, dentry, d_hash_link);
		unsigned int seq;
	again:
		seq = raw_read_seqcount(&d->d_change_seq) & ~1u;
		if (READ_ONCE(d->d_parent_entry) != parent || d_unhashed(d))
			continue;
		if (!compare_op) {
			if (READ_ONCE(d->d_qname.hash_length) != name->hash_length)
				continue;
			const char* chars = READ_ONCE(d->d_qname.chars);
			if (!name_bytes_equal(chars, name->chars, name->length))
				continue;
		} else {
			if (READ_ONCE(d->d_qname.hash) != name->hash)
				continue;
			unsigned int len = READ_ONCE(d->d_qname.length);
			const char* chars = READ_ONCE(d->d_qname.chars);
			if (read_seqcount_retry(&d->d_change_seq, seq)) {
				cpu_relax();
				goto again;
			}
			if (parent->d_op_table->compare(d, len, chars, name))
				continue;
		}
		*seqp = seq;
		return d;
	}
	return nullptr;
}

namespace {

dentry* dentry_lookup_locked_once(const dentry* parent, const hashed_name* name)
{
	RcuReadGuard rcu;
	hlist_bl_head* b = dcache_bucket(name->hash);
	for (hlist_bl_node* n = hlist_bl_first(b); n; n = hlist_bl_next(n)) {
		dentry* d = container_of(n, dentry, d_hash_link);
		if (READ_ONCE(d->d_qname.hash) != name->hash)
			continue;
		spin_lock(&d->d_ref.lock);
		if (d->d_parent_entry != parent || d_unhashed(d) || !d_same_name(d, parent, name)) {
			spin_unlock(&d->d_ref.lock);
			continue;
		}
		d->d_ref.count++;
		spin_unlock(&d->d_ref.lock);
		return d;
	}
	return nullptr;
}

} // namespace

dentry* d_lookup(const dentry* parent, const hashed_name* name)
{
	for (;;) {
		unsigned int seq = rename_lock_read_begin();
		dentry* d = dentry_lookup_locked_once(parent, name);
		if (d || !rename_lock_read_retry(seq))
			return d;
	}
}

dentry* d_hash_and_lookup(dentry* dir, hashed_name* name)
{
	name->hash = full_name_hash(dir, name->chars, name->length);
	if (dir->d_state_flags & DN_HASH_OP) {
		int err = dir->d_op_table->hash(dir, name);
		if (err < 0)
			return static_cast<dentry*>(ERR_PTR(err));
	}
	return d_lookup(dir, name);
}

// ---- Hashing and removal ----

void d_rehash(dentry* d)
{
	spin_lock(&d->d_ref.lock);
	hlist_bl_head* b = dcache_bucket(d->d_qname.hash);
	hlist_bl_lock(b);
	hlist_bl_add_head_rcu(&d->d_hash_link, b);
	hlist_bl_unlock(b);
	spin_unlock(&d->d_ref.lock);
}

void __d_drop(dentry* d)
{
	if (d_unhashed(d))
		return;
	hlist_bl_head* b = IS_ROOT(d) ? &d->d_super->anon_roots : dcache_bucket(d->d_qname.hash);
	hlist_bl_lock(b);
	hlist_bl_del_rcu(&d->d_hash_link);
	hlist_bl_unlock(b);
	// Lock-free readers that sampled the sequence before must fail.
	write_seqcount_begin(&d->d_change_seq);
	write_seqcount_end(&d->d_change_seq);
}

void d_drop(dentry* d)
{
	spin_lock(&d->d_ref.lock);
	__d_drop(d);
	spin_unlock(&d->d_ref.lock);
}

void d_mark_dontcache(inode* i)
{
	spin_lock(&i->lock);
	for (hlist_node* n = i->aliases.first; n; n = n->next) {
		dentry* d = container_of(n, dentry, d_alias_link);
		spin_lock(&d->d_ref.lock);
		d->d_state_flags |= DN_DONT_CACHE;
		spin_unlock(&d->d_ref.lock);
	}
	i->state |= I_DONTCACHE;
	spin_unlock(&i->lock);
}

// ---- Parallel lookup ----

u32 dir_add_begin(inode* dir)
{
	unsigned int* seq = &dir->dir_sequence;
	for (;;) {
		unsigned int n = READ_ONCE(*seq);
		if (!(n & 1) && __atomic_compare_exchange_n(seq, &n, n + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
			return n;
		cpu_relax();
	}
}

void dir_add_end(inode* dir, u32 start) { __atomic_store_n(&dir->dir_sequence, start + 2, __ATOMIC_RELEASE); }

void __d_lookup_unhash_wake(dentry* d)
{
	hlist_bl_head* b = lookup_wait_bucket(d->d_parent_entry, d->d_qname.hash);
	hlist_bl_lock(b);
	d->d_state_flags &= ~DN_IN_LOOKUP;
	hlist_bl_del_rcu(&d->d_lookup_link);
	waitqueue_head* wq = d->d_lookup_waitq;
	hlist_bl_unlock(b);
	INIT_LIST_HEAD(&d->d_lru_link);
	INIT_HLIST_NODE(&d->d_alias_link);
	if (wq)
		wake_up_all(wq);
}

void dentry_lookup_done(dentry* d)
{
	if (!(READ_ONCE(d->d_state_flags) & DN_IN_LOOKUP))
		return;
	spin_lock(&d->d_ref.lock);
	if (d->d_state_flags & DN_IN_LOOKUP)
		__d_lookup_unhash_wake(d);
	spin_unlock(&d->d_ref.lock);
}

// Sleeps (entry lock held on entry and exit) until d is out of lookup.
// The queue lives on the lookup owner's stack and is gone as soon as the
// owner's wake-up lets go of the entry lock, so the waiter joins it once,
// while the lock still pins the owner, and never touches it again: the
// wake-up itself takes the entry off.
void d_wait_lookup(dentry* d)
{
	if (!(d->d_state_flags & DN_IN_LOOKUP))
		return;
	wait_entry w;
	init_wait_entry(&w, 0);
	add_wait_queue(d->d_lookup_waitq, &w);
	do {
		set_current_state(TASK_UNINTERRUPTIBLE);
		spin_unlock(&d->d_ref.lock);
		schedule();
		spin_lock(&d->d_ref.lock);
	} while (d->d_state_flags & DN_IN_LOOKUP);
	__set_current_state(TASK_RUNNING);
}

dentry* d_alloc_parallel(dentry* parent, const hashed_name* name, waitqueue_head* wq)
{
	dentry* fresh = d_alloc(parent, name);
	if (!fresh)
		return static_cast<dentry*>(ERR_PTR(-ENOMEM));
	fresh->d_state_flags |= DN_IN_LOOKUP | (parent->d_state_flags & DN_DISCONNECTED);
	inode* dir = parent->d_node;
	hlist_bl_head* b = lookup_wait_bucket(parent, name->hash);
retry:
	rcu_read_lock();
	unsigned int dir_seq = __atomic_load_n(&dir->dir_sequence, __ATOMIC_ACQUIRE);
	unsigned int r_seq = raw_read_seqcount(&rename_lock.seq);
	unsigned int d_seq;
	dentry* hit = dentry_lookup_lockfree(parent, name, &d_seq);
	if (hit) {
		if (!lockref_get_not_dead(&hit->d_ref)) {
			rcu_read_unlock();
			goto retry;
		}
		if (read_seqcount_retry(&hit->d_change_seq, d_seq)) {
			rcu_read_unlock();
			dput(hit);
			goto retry;
		}
		rcu_read_unlock();
		dput(fresh);
		return hit;
	}
	if (read_seqcount_retry(&rename_lock.seq, r_seq) || (dir_seq & 1)) {
		rcu_read_unlock();
		goto retry;
	}
	hlist_bl_lock(b);
	if (__atomic_load_n(&dir->dir_sequence, __ATOMIC_ACQUIRE) != dir_seq) {
		hlist_bl_unlock(b);
		rcu_read_unlock();
		goto retry;
	}
	for (hlist_bl_node* n = hlist_bl_first(b); n; n = n->next) {
		dentry* other = container_of(n, dentry, d_lookup_link);
		if (other->d_qname.hash != name->hash || other->d_parent_entry != parent ||
		    !d_same_name(other, parent, name))
			continue;
		hlist_bl_unlock(b);
		if (!lockref_get_not_dead(&other->d_ref)) {
			rcu_read_unlock();
			goto retry;
		}
		rcu_read_unlock();
		spin_lock(&other->d_ref.lock);
		d_wait_lookup(other);
		bool same = other->d_qname.hash == name->hash && other->d_parent_entry == parent &&
			    !d_unhashed(other) && d_same_name(other, parent, name);
		spin_unlock(&other->d_ref.lock);
		if (same) {
			dput(fresh);
			return other;
		}
		dput(other);
		goto retry;
	}
	rcu_read_unlock();
	fresh->d_lookup_waitq = wq;
	hlist_bl_add_head_rcu(&fresh->d_lookup_link, b);
	hlist_bl_unlock(b);
	return fresh;
}

// ---- Aliases ----

dentry* d_find_any_alias(inode* i)
{
	SpinGuard guard(i->lock);
	for (hlist_node* n = i->aliases.first; n; n = n->next) {
		dentry* d = container_of(n, dentry, d_alias_link);
		if (lockref_get_not_dead(&d->d_ref))
			return d;
	}
	return nullptr;
}

dentry* d_find_alias(inode* i)
{
	if (S_ISDIR(i->mode))
		return d_find_any_alias(i);
	SpinGuard guard(i->lock);
	for (hlist_node* n = i->aliases.first; n; n = n->next) {
		dentry* d = container_of(n, dentry, d_alias_link);
		spin_lock(&d->d_ref.lock);
		if (!d_unhashed(d) && d->d_ref.count >= 0) {
			d->d_ref.count++;
			spin_unlock(&d->d_ref.lock);
			return d;
		}
		spin_unlock(&d->d_ref.lock);
	}
	return nullptr;
}

void d_delete(dentry* d)
{
	inode* i = d->d_node;
	if (!i) {
		d_drop(d);
		return;
	}
	spin_lock(&i->lock);
	spin_lock(&d->d_ref.lock);
	if (d->d_ref.count == 1) {
		d->d_state_flags &= ~DN_CANT_MOUNT;
		write_seqcount_begin(&d->d_change_seq);
		dentry_set_type(d, DN_TYPE_NEGATIVE);
		d->d_node = nullptr;
		__hlist_del(&d->d_alias_link);
		INIT_HLIST_NODE(&d->d_alias_link);
		write_seqcount_end(&d->d_change_seq);
		spin_unlock(&d->d_ref.lock);
		spin_unlock(&i->lock);
		if (d->d_op_table && d->d_op_table->iput)
			d->d_op_table->iput(d, i);
		else
			iput(i);
		return;
	}
	__d_drop(d);
	spin_unlock(&d->d_ref.lock);
	spin_unlock(&i->lock);
}

u64 d_parent_ino(dentry* d)
{
	{
		RcuReadGuard rcu;
		unsigned int seq = raw_read_seqcount(&d->d_change_seq) & ~1u;
		inode* dir = READ_ONCE(READ_ONCE(d->d_parent_entry)->d_node);
		u64 ino = dir ? READ_ONCE(dir->ino) : 0;
		if (!read_seqcount_retry(&d->d_change_seq, seq))
			return ino;
	}
	SpinGuard guard(d->d_ref.lock);
	inode* dir = d->d_parent_entry->d_node;
	return dir ? dir->ino : 0;
}

void take_dentry_name_snapshot(dentry_name_snapshot* s, dentry* d)
{
	SpinGuard guard(d->d_ref.lock);
	s->name = d->d_qname;
	if (dname_is_inline(d)) {
		memcpy(s->inline_name, d->d_iname, d->d_qname.length + 1);
		s->name.chars = reinterpret_cast<const char*>(s->inline_name);
	} else {
		atomic_inc(&dname_external(d)->count);
	}
}

void release_dentry_name_snapshot(dentry_name_snapshot* s)
{
	if (s->name.chars != reinterpret_cast<const char*>(s->inline_name))
		dentry_name_put(long_name_of(s->name.chars));
}

void dentry_state_refresh(dentry_state_record* out)
{
	auto clamp = [](long v) { return v < 0 ? 0 : v; };
	out->nr_dentry = clamp(atomic_read(&dentry_stat_total));
	out->nr_unused = clamp(atomic_read(&dentry_stat_unused));
	out->age_limit = 45;
	out->want_pages = 0;
	out->nr_negative = clamp(atomic_read(&dentry_stat_negative));
	out->dummy = 0;
}

// The names the formatter's %pd forms read.
const dentry* dentry_parent(const dentry* d) { return d->d_parent_entry; }
const char* dentry_name(const dentry* d) { return d->d_qname.chars; }

} // namespace tarvo
