// The folio lock and waits on folio bits.
//
// Waiters sleep on one of 256 hashed queues shared by all folios; a wake-up
// walks the queue filtering by folio and bit. The waiters bit in the
// folio's flags tells an unlocker whether any queue must be touched at all:
// unlocking is one atomic exclusive-or on the low byte, and only when the
// byte it returns has the waiters bit does it take the queue.
//
// Exclusive (lock) waiters queue a few times as ordinary waiters that must
// win the race for the bit themselves; after "vm.page_lock_unfairness" such
// rounds the waker takes the bit on the waiter's behalf (hand-off), which
// bounds how long a waiter can be starved.
#include <tarvo/bug.h>
#include <tarvo/container_of.h>
#include <tarvo/gfp.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/mm_fault.h>
#include <tarvo/pagemap.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/wait.h>

#include "filemap_internal.h"

namespace tarvo {

int page_lock_unfairness = 5;

namespace {

constexpr unsigned int WAIT_TABLE_BITS = 8;
waitqueue_head folio_wait_table[1U << WAIT_TABLE_BITS];

// Wait-entry flag bits of this protocol (the exclusive bit is the queue's own).
constexpr unsigned int WAITF_EXCLUSIVE = WQ_FLAG_EXCLUSIVE;
constexpr unsigned int WAITF_WOKEN = 0x2;
constexpr unsigned int WAITF_TAKE_ON_WAKE = 0x4;
constexpr unsigned int WAITF_DONE = 0x8;

enum class wait_mode { exclusive, shared, drop };

struct folio_wait_entry {
	wait_entry entry;
	folio* target;
	unsigned int bit;
};

struct folio_wake_key {
	folio* target;
	unsigned int bit;
	bool matched;
};

waitqueue_head* folio_waitqueue(const folio* f)
{
	const u64 h = reinterpret_cast<u64>(f) * 0x61c8864680b583ebULL;
	return &folio_wait_table[h >> (64 - WAIT_TABLE_BITS)];
}

u8* low_flags_byte(folio* f) { return reinterpret_cast<u8*>(&f->head.flags); }

// Unlinks an entry so that its waiter, seeing it self-linked, may free it.
void list_del_init_careful(list_links* e)
{
	__list_del_entry(e);
	e->prev = e;
	__atomic_store_n(&e->next, e, __ATOMIC_RELEASE);
}

bool list_empty_careful(const list_links* e)
{
	const list_links* next = __atomic_load_n(&e->next, __ATOMIC_ACQUIRE);
	return next == e && next == e->prev;
}

int folio_wake_function(wait_entry* e, unsigned int mode, int, void* arg)
{
	auto* key = static_cast<folio_wake_key*>(arg);
	auto* w = container_of(e, folio_wait_entry, entry);
	if (w->target != key->target)
		return 0;
	key->matched = true;
	if (w->bit != key->bit)
		return 0;
	unsigned int flags = e->flags;
	if (flags & WAITF_EXCLUSIVE) {
		if (folio_test_flag(key->target, key->bit))
			return -1; // taken again meanwhile: stop the walk
		if (flags & WAITF_TAKE_ON_WAKE) {
			if (folio_test_set_flag(key->target, key->bit))
				return -1;
			flags |= WAITF_DONE;
		}
	}
	auto* task = static_cast<task_struct*>(e->private_);
	__atomic_store_n(&e->flags, flags | WAITF_WOKEN, __ATOMIC_RELEASE);
	task_wake_up(task, mode, 0);
	// The waiter may return and free the entry once it is off the queue:
	// this is the very last access.
	list_del_init_careful(&e->link);
	return (flags & WAITF_EXCLUSIVE) ? 1 : 0;
}

// Takes the bit for an exclusive waiter (test-and-set), or just tests it.
bool bit_free_take(folio* f, unsigned int bit, bool exclusive)
{
	if (exclusive)
		return !folio_test_set_flag(f, bit);
	return !folio_test_flag(f, bit);
}

int folio_wait_on_bit(folio* f, unsigned int bit, unsigned int state, wait_mode mode)
{
	waitqueue_head* q = folio_waitqueue(f);
	int unfairness = READ_ONCE(page_lock_unfairness);
	const bool exclusive = mode == wait_mode::exclusive;
	folio_wait_entry w;
	init_waitqueue_func_entry(&w.entry, folio_wake_function, get_current());
	w.target = f;
	w.bit = bit;

repeat:
	w.entry.flags = 0;
	if (exclusive) {
		w.entry.flags = WAITF_EXCLUSIVE;
		if (--unfairness < 0)
			w.entry.flags |= WAITF_TAKE_ON_WAKE;
	}
	unsigned long irqflags;
	spin_lock_irqsave(&q->lock, irqflags);
	folio_set_flag(f, PG_waiters);
	if (bit_free_take(f, bit, exclusive))
		w.entry.flags |= WAITF_WOKEN | WAITF_DONE;
	else
		list_add_tail(&w.entry.link, &q->head);
	spin_unlock_irqrestore(&q->lock, irqflags);

	if (mode == wait_mode::drop)
		folio_put(f);

	for (;;) {
		set_current_state(state);
		const unsigned int flags = __atomic_load_n(&w.entry.flags, __ATOMIC_ACQUIRE);
		if (!(flags & WAITF_WOKEN)) {
			if (signal_pending_state(state, get_current()))
				break;
			io_schedule();
			continue;
		}
		if (!exclusive || (flags & WAITF_DONE))
			break;
		// Woken without hand-off: race for the bit ourselves.
		__set_current_state(TASK_RUNNING);
		if (!bit_free_take(f, bit, true))
			goto repeat;
		__atomic_fetch_or(&w.entry.flags, WAITF_DONE, __ATOMIC_RELAXED);
		break;
	}
	__set_current_state(TASK_RUNNING);
	// Off the queue (a signal may leave the waiters bit behind; the next
	// wake-up clears it).
	if (!list_empty_careful(&w.entry.link)) {
		spin_lock_irqsave(&q->lock, irqflags);
		list_del_init(&w.entry.link);
		spin_unlock_irqrestore(&q->lock, irqflags);
	}
	const unsigned int flags = __atomic_load_n(&w.entry.flags, __ATOMIC_ACQUIRE);
	if (exclusive)
		return (flags & WAITF_DONE) ? 0 : -EINTR;
	return (flags & WAITF_WOKEN) ? 0 : -EINTR;
}

} // namespace

void folio_wake_waiters(folio* f, unsigned int bit)
{
	waitqueue_head* q = folio_waitqueue(f);
	folio_wake_key key{f, bit, false};
	unsigned long irqflags;
	spin_lock_irqsave(&q->lock, irqflags);
	__wake_up_locked_key(q, TASK_NORMAL, &key);
	if (list_empty(&q->head) || !key.matched)
		folio_clear_flag(f, PG_waiters);
	spin_unlock_irqrestore(&q->lock, irqflags);
}

bool folio_lock_attempt(folio* f) { return !folio_test_set_flag(f, PG_locked); }

void __folio_lock(folio* f) { (void)folio_wait_on_bit(f, PG_locked, TASK_UNINTERRUPTIBLE, wait_mode::exclusive); }

int __folio_lock_killable(folio* f) { return folio_wait_on_bit(f, PG_locked, TASK_KILLABLE, wait_mode::exclusive); }

void folio_lock_sleep(folio* f)
{
	if (!folio_lock_attempt(f))
		__folio_lock(f);
}

void folio_unlock(folio* f)
{
	static_assert(PG_locked == 0 && PG_waiters == 7, "locked and waiters share the low byte");
	WARN_ON_ONCE(!folio_test_locked(f));
	const u8 old = __atomic_fetch_xor(low_flags_byte(f), 1U << PG_locked, __ATOMIC_RELEASE);
	if (old & (1U << PG_waiters))
		folio_wake_waiters(f, PG_locked);
}

void folio_end_read(folio* f, bool success)
{
	WARN_ON_ONCE(!folio_test_locked(f) || folio_test_uptodate(f));
	const u8 mask = success ? ((1U << PG_locked) | (1U << PG_uptodate)) : (1U << PG_locked);
	const u8 old = __atomic_fetch_xor(low_flags_byte(f), mask, __ATOMIC_RELEASE);
	if (old & (1U << PG_waiters))
		folio_wake_waiters(f, PG_locked);
}

void folio_wait_bit(folio* f, unsigned int bit)
{
	(void)folio_wait_on_bit(f, bit, TASK_UNINTERRUPTIBLE, wait_mode::shared);
}

int folio_wait_bit_killable(folio* f, unsigned int bit)
{
	return folio_wait_on_bit(f, bit, TASK_KILLABLE, wait_mode::shared);
}

int folio_lock_wait_dropping(folio* f, unsigned int task_state)
{
	return folio_wait_on_bit(f, PG_locked, task_state, wait_mode::drop);
}

void folio_wait_writeback(folio* f)
{
	while (folio_test_writeback(f))
		folio_wait_bit(f, PG_writeback);
}

void folio_wait_stable(folio* f)
{
	address_space* m = folio_cache_mapping(f);
	if (m && mapping_test_flag(m, as_flag::stable_writes))
		folio_wait_writeback(f);
}

void folio_end_writeback(folio* f)
{
	folio_get(f); // writeback itself holds no reference
	if (folio_test_clear_flag(f, PG_writeback))
		folio_wake_waiters(f, PG_writeback);
	folio_put(f);
}

void folio_wait_private_2(folio* f)
{
	while (folio_test_flag(f, PG_private_2))
		folio_wait_bit(f, PG_private_2);
}

int folio_wait_private_2_killable(folio* f)
{
	while (folio_test_flag(f, PG_private_2))
		if (folio_wait_bit_killable(f, PG_private_2))
			return -EINTR;
	return 0;
}

void folio_end_private_2(folio* f)
{
	folio_clear_flag(f, PG_private_2);
	folio_wake_waiters(f, PG_private_2);
	folio_put(f);
}

vm_fault_t folio_lock_for_fault(folio* f, fault_request* fr)
{
	if (folio_lock_attempt(f))
		return 0;
	const u32 flags = fr->req_flags;
	if ((flags & FAULTF_MAY_RETRY) && !(flags & FAULTF_SECOND_TRY)) {
		if (flags & FAULTF_NO_WAIT)
			return VM_FAULT_AGAIN;
		fault_release_lock(fr);
		if (flags & FAULTF_FATAL_SIGNALS)
			(void)folio_wait_bit_killable(f, PG_locked);
		else
			folio_wait_bit(f, PG_locked);
		return VM_FAULT_AGAIN;
	}
	if (flags & FAULTF_FATAL_SIGNALS) {
		if (__folio_lock_killable(f)) {
			fault_release_lock(fr);
			return VM_FAULT_AGAIN;
		}
		return 0;
	}
	__folio_lock(f);
	return 0;
}

void pagecache_init()
{
	lru_vector_init(node_lru_vector());
	for (auto& q : folio_wait_table)
		__init_waitqueue_head(&q, "&folio_wait_table[i]", nullptr);
}

} // namespace tarvo
