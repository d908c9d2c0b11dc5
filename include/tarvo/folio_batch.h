// Folio batches and the add path of the LRU lists.
//
// A batch carries up to 31 folio references so that the LRU lock and the
// page allocator are taken once per batch instead of once per folio. New
// folios wait in a per-CPU add batch (touched only by its own CPU with
// preemption off) until it fills or is drained; then they are linked on the
// node's LRU vector under `vector_lock`, taken with interrupts off.
#pragma once

#include <tarvo/list.h>
#include <tarvo/spinlock.h>
#include <tarvo/types.h>

namespace tarvo {

struct folio;

constexpr unsigned int FOLIO_BATCH_SIZE = 31;

struct folio_batch {
	u8 nr;
	u8 cursor; // for callers that iterate
	bool drained; // the owner has drained this CPU's LRU batches once
	folio* folios[FOLIO_BATCH_SIZE];
};

inline void folio_batch_init(folio_batch* b)
{
	b->nr = 0;
	b->cursor = 0;
	b->drained = false;
}
inline void folio_batch_reinit(folio_batch* b)
{
	b->nr = 0;
	b->cursor = 0;
}
inline unsigned int folio_batch_count(const folio_batch* b) { return b->nr; }
inline unsigned int folio_batch_space(const folio_batch* b) { return FOLIO_BATCH_SIZE - b->nr; }
// Stores the folio (the caller's reference moves into the batch); returns
// the space left, 0 when the batch is full.
inline unsigned int folio_batch_add(folio_batch* b, folio* f)
{
	b->folios[b->nr++] = f;
	return folio_batch_space(b);
}
inline folio* folio_batch_next(folio_batch* b) { return b->cursor < b->nr ? b->folios[b->cursor++] : nullptr; }

// Drops the batch's references (draining the local LRU batches first, once
// per batch lifetime) and empties it.
void __folio_batch_release(folio_batch* b);
inline void folio_batch_release(folio_batch* b)
{
	if (folio_batch_count(b))
		__folio_batch_release(b);
}
// Removes value entries, keeping the order of the folios.
void folio_batch_drop_values(folio_batch* b);
// Drops refs[i] references (1 each without an array) of every folio; the
// folios whose count reaches zero leave their LRU and go back to the page
// allocator. The batch is empty afterwards.
void folios_put_refs(folio_batch* b, const unsigned int* refs);

// ---- LRU vector ------------------------------------------------------------------------

// List kinds, computed as 2 * file + active; unevictable folios are counted
// on kind 4 but never linked.
enum lru_list : int {
	LRU_INACTIVE_ANON = 0,
	LRU_ACTIVE_ANON = 1,
	LRU_INACTIVE_FILE = 2,
	LRU_ACTIVE_FILE = 3,
	LRU_UNEVICTABLE = 4,
	NR_LRU_LISTS = 5,
};

struct lru_vector {
	list_links lru_lists[NR_LRU_LISTS]; // under vector_lock
	spinlock_t vector_lock; // always with interrupts off
	unsigned long anon_reclaim_cost;
	unsigned long file_reclaim_cost;
	long eviction_clock;
	unsigned long refault_snapshot[2];
	unsigned long flags;
	long nr_pages[NR_LRU_LISTS]; // pages per list kind; under vector_lock
};

// The node's (the machine's single) LRU vector.
lru_vector* node_lru_vector();
void lru_vector_init(lru_vector* v);
// The list kind a folio belongs on.
lru_list folio_lru_list(const folio* f);

// Queues a folio that is on no LRU into this CPU's add batch (the batch
// takes its own reference).
void folio_add_lru(folio* f);
// The access rule: the first access sets referenced, the second activates.
void folio_mark_accessed(folio* f);
// Queues an LRU folio for activation.
void folio_activate_queue(folio* f);
// Queues a folio invalidation could not drop for deactivation.
void folio_deactivate_file_queue(folio* f);
// Moves this CPU's batches to the LRU now.
void lru_add_drain_local();
void lru_batches_drain_cpu(unsigned int cpu);
// Drains every CPU that has something queued.
void lru_add_drain_all_cpus();
// Takes a folio off its LRU (for reclaim, migration): false when another
// party owns its LRU state. Gives back with folio_put_back_on_lru.
bool folio_take_off_lru(folio* f);
void folio_put_back_on_lru(folio* f);
// Unlinks a folio whose last reference went from its LRU, if on one.
void folio_lru_unlink_dying(folio* f);

} // namespace tarvo
