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

} // namespace tarvo
