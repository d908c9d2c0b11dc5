// Scalable bitmaps: allocators of small integers (tags) that many CPUs use
// at once. The map is split into words on their own cache lines; each CPU
// starts searching at its own remembered position; frees go to a separate
// cleared mask and are folded back in bulk, so frees do not contend with
// allocations on the same line.
//
// A bit is free when clear in word, or set in both word and cleared.
#pragma once

#include <tarvo/percpu.h>
#include <tarvo/spinlock.h>
#include <tarvo/wait.h>

namespace tarvo {

constexpr unsigned int SB_CACHELINE = 64;

// Padded rather than aligned, so that an allocator's ordinary alignment
// suffices: word and cleared are a cache line apart whatever the start.
struct sbitmap_cell {
	unsigned long word; // allocated bits
	char pad_word[SB_CACHELINE - sizeof(unsigned long)];
	unsigned long cleared; // freed, not yet folded out of word
	spinlock_t swap_lock;  // serialises the fold; taken with interrupts off
	char pad_cleared[SB_CACHELINE - sizeof(unsigned long) - sizeof(spinlock_t)];
};

struct sbitmap {
	unsigned int depth;
	unsigned int shift;  // log2 of bits per word
	unsigned int map_nr; // words
	bool round_robin;
	sbitmap_cell* map;
	unsigned int __percpu* alloc_hint; // NULL without hints
};

[[nodiscard]] int sbitmap_init_node(sbitmap* sb, unsigned int depth, int shift, gfp_t flags, int node,
				    bool round_robin, bool alloc_hint);
void sbitmap_free(sbitmap* sb);
void sbitmap_resize(sbitmap* sb, unsigned int depth);
[[nodiscard]] int sbitmap_get(sbitmap* sb);
[[nodiscard]] int sbitmap_get_shallow(sbitmap* sb, unsigned long shallow_depth);
[[nodiscard]] bool sbitmap_any_bit_set(const sbitmap* sb);
[[nodiscard]] unsigned int sbitmap_weight(const sbitmap* sb);

struct seq_buf;
// Text views: the geometry and counts, and the allocated bits as bytes.
void sbitmap_show(const sbitmap* sb, seq_buf* m);
void sbitmap_bitmap_show(const sbitmap* sb, seq_buf* m);

inline unsigned int __map_depth(const sbitmap* sb, unsigned int index)
{
	if (index == sb->map_nr - 1)
		return sb->depth - (index << sb->shift);
	return 1u << sb->shift;
}

// Frees a bit: recorded in cleared, folded back by a later search.
inline void sbitmap_deferred_clear_bit(sbitmap* sb, unsigned int bitnr)
{
	unsigned long* cleared = &sb->map[bitnr >> sb->shift].cleared;
	__atomic_fetch_or(cleared, 1UL << (bitnr & ((1u << sb->shift) - 1)), __ATOMIC_RELEASE);
}

inline bool sbitmap_test_bit(const sbitmap* sb, unsigned int bitnr)
{
	const sbitmap_cell* c = &sb->map[bitnr >> sb->shift];
	unsigned long mask = 1UL << (bitnr & ((1u << sb->shift) - 1));
	return (__atomic_load_n(&c->word, __ATOMIC_RELAXED) & ~__atomic_load_n(&c->cleared, __ATOMIC_RELAXED)) &
	       mask;
}

// --- Queues: allocators sleep while the map is full ---------------------------
//
// Frees wake sleepers in batches of wake_batch (1 to 8), spread round-robin
// over eight wait queues so that they do not all sleep on one lock.

constexpr int SBQ_WAIT_QUEUES = 8;

// Padded like the cells: one queue head to a cache line's worth of bytes.
struct sbq_ws {
	waitqueue_head wait;
	char pad[SB_CACHELINE - sizeof(waitqueue_head) % SB_CACHELINE];
};

struct sbitmap_queue {
	sbitmap sb;
	unsigned int wake_batch;
	int wake_index; // atomic, 0-7
	sbq_ws* ws;	// SBQ_WAIT_QUEUES records
	int ws_active;	// atomic: registered waiters
	unsigned int min_shallow_depth;
	unsigned int completion_cnt; // atomic
	unsigned int wakeup_cnt;     // atomic
};

// On the waiter's stack.
struct sbq_waiter {
	sbitmap_queue* sbq; // registered with, or null
	sbq_ws* ws;	    // the wait queue added to, so that removal takes its lock
	wait_entry wait;
};

// Hints are always on.
[[nodiscard]] int sbitmap_queue_init_node(sbitmap_queue* sbq, unsigned int depth, int shift, bool round_robin,
					  gfp_t flags, int node);
void sbitmap_queue_free(sbitmap_queue* sbq);
void sbitmap_queue_resize(sbitmap_queue* sbq, unsigned int depth);
void sbitmap_queue_recalculate_wake_batch(sbitmap_queue* sbq, unsigned int users);
void sbitmap_queue_min_shallow_depth(sbitmap_queue* sbq, unsigned int min_shallow_depth);
[[nodiscard]] int __sbitmap_queue_get(sbitmap_queue* sbq);
[[nodiscard]] int sbitmap_queue_get_shallow(sbitmap_queue* sbq, unsigned int shallow_depth);
// Up to nr_tags consecutive bits of one word: their mask (bit 0 at
// *offset), or 0.
[[nodiscard]] unsigned long sbitmap_queue_take_run(sbitmap_queue* sbq, int nr_tags, unsigned int* offset);
// Frees a bit and wakes a batch when enough were freed; cpu's hint
// remembers the bit.
void sbitmap_queue_clear(sbitmap_queue* sbq, unsigned int nr, unsigned int cpu);
void sbitmap_queue_free_many(sbitmap_queue* sbq, int offset, const int* tags, int nr_tags);
void sbitmap_queue_wake_up(sbitmap_queue* sbq, int nr);
void sbitmap_queue_wake_all(sbitmap_queue* sbq);
void sbitmap_add_wait_queue(sbitmap_queue* sbq, sbq_ws* ws, sbq_waiter* sbq_wait);
void sbitmap_del_wait_queue(sbq_waiter* sbq_wait);
// An exclusive wait in state; finish unregisters the waiter.
void sbitmap_prepare_to_wait(sbitmap_queue* sbq, sbq_ws* ws, sbq_waiter* sbq_wait, unsigned int state);
void sbitmap_finish_wait(sbitmap_queue* sbq, sbq_ws* ws, sbq_waiter* sbq_wait);
void sbitmap_queue_show(sbitmap_queue* sbq, seq_buf* m);

inline void sbq_waiter_init(sbq_waiter* w)
{
	w->sbq = nullptr;
	w->ws = nullptr;
	init_wait_entry(&w->wait, 0);
}

} // namespace tarvo
