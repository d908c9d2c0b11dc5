// Scalable bitmap set-up, search and folding of freed bits.
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/irqflags.h>
#include <tarvo/lib_services.h>
#include <tarvo/minmax.h>
#include <tarvo/sbitmap.h>
#include <tarvo/seq_buf.h>
#include <tarvo/slab.h>

#include "sbitmap_internal.h"

namespace tarvo {

unsigned long sb_bits_below(unsigned int n) { return n >= 64 ? ~0UL : (1UL << n) - 1; }

// Moves cleared bits out of word. Without any, tells whether word has a
// free bit below depth (and at or above hint unless wrapping).
bool sb_deferred_clear(sbitmap_cell* map, unsigned int depth, unsigned int hint, bool wrap)
{
	unsigned long flags;
	spin_lock_irqsave(&map->swap_lock, flags);
	bool ret;
	if (!__atomic_load_n(&map->cleared, __ATOMIC_RELAXED)) {
		unsigned long word = __atomic_load_n(&map->word, __ATOMIC_RELAXED);
		if (hint && !wrap)
			word |= sb_bits_below(hint);
		ret = (word & sb_bits_below(depth)) != sb_bits_below(depth);
	} else {
		unsigned long mask = __atomic_exchange_n(&map->cleared, 0UL, __ATOMIC_ACQUIRE);
		__atomic_fetch_and(&map->word, ~mask, __ATOMIC_RELEASE);
		ret = true;
	}
	spin_unlock_irqrestore(&map->swap_lock, flags);
	return ret;
}

unsigned int* sb_this_hint(sbitmap* sb) { return this_cpu_ptr(sb->alloc_hint); }

unsigned int sb_update_hint_before(sbitmap* sb, unsigned int depth)
{
	unsigned int* hintp = sb_this_hint(sb);
	unsigned int hint = READ_ONCE(*hintp);
	if (unlikely(hint >= depth)) {
		hint = depth ? lib_random_below(depth) : 0;
		WRITE_ONCE(*hintp, hint);
	}
	return hint;
}

void sb_update_hint_after(sbitmap* sb, unsigned int depth, unsigned int hint, int nr)
{
	unsigned int* hintp = sb_this_hint(sb);
	if (nr == -1) {
		WRITE_ONCE(*hintp, 0u);
	} else if (static_cast<unsigned int>(nr) == hint || unlikely(sb->round_robin)) {
		hint = static_cast<unsigned int>(nr) + 1;
		if (hint >= depth - 1)
			hint = 0;
		WRITE_ONCE(*hintp, hint);
	}
}

namespace {

bool warned_no_hint;

// First clear bit of word at or after from, below depth; depth if none.
unsigned int next_zero(unsigned long word, unsigned int depth, unsigned int from)
{
	if (from >= depth)
		return depth;
	unsigned long free = ~word & sb_bits_below(depth) & ~sb_bits_below(from);
	return free ? __builtin_ctzl(free) : depth;
}

int find_in_word_raw(unsigned long* word, unsigned int depth, unsigned int hint, bool wrap)
{
	// Wrapping only matters when not starting at 0.
	if (!hint)
		wrap = false;
	for (;;) {
		unsigned int nr = next_zero(__atomic_load_n(word, __ATOMIC_RELAXED), depth, hint);
		if (unlikely(nr >= depth)) {
			if (hint && wrap) {
				hint = 0;
				continue;
			}
			return -1;
		}
		if (!(__atomic_fetch_or(word, 1UL << nr, __ATOMIC_ACQUIRE) & (1UL << nr)))
			return static_cast<int>(nr);
		hint = nr + 1;
		if (hint >= depth - 1)
			hint = 0;
	}
}

int find_in_word(sbitmap_cell* map, unsigned int depth, unsigned int hint, bool wrap)
{
	int nr;
	do {
		nr = find_in_word_raw(&map->word, depth, hint, wrap);
		if (nr != -1)
			break;
	} while (sb_deferred_clear(map, depth, hint, wrap));
	return nr;
}

// A word's share of a shallow limit.
unsigned int word_depth(const sbitmap* sb, unsigned int index, unsigned long limit)
{
	unsigned int depth = __map_depth(sb, index);
	if (limit >= sb->depth)
		return depth;
	unsigned long reminder = (static_cast<unsigned long>(depth) * limit) % sb->depth;
	unsigned long share = (static_cast<unsigned long>(depth) * limit) / sb->depth;
	if (reminder >= static_cast<unsigned long>(index + 1) * depth)
		share++;
	return static_cast<unsigned int>(share);
}

int search(sbitmap* sb, unsigned long limit, unsigned int index, unsigned int alloc_hint, bool wrap)
{
	for (unsigned int i = 0; i < sb->map_nr; i++) {
		int nr = find_in_word(&sb->map[index], word_depth(sb, index, limit), alloc_hint, wrap);
		if (nr != -1)
			return nr + static_cast<int>(index << sb->shift);
		// Only the first word starts at the hint.
		alloc_hint = 0;
		if (++index >= sb->map_nr)
			index = 0;
	}
	return -1;
}

int get_with_hint(sbitmap* sb, unsigned long limit, bool shallow)
{
	if (!sb->alloc_hint) {
		if (!__atomic_exchange_n(&warned_no_hint, true, __ATOMIC_RELAXED))
			WARN_ON(true);
		return -1;
	}
	preempt_disable();
	unsigned int depth = sb->depth;
	unsigned int hint = sb_update_hint_before(sb, depth);
	unsigned int index = hint >> sb->shift;
	unsigned int in_word = hint & ((1u << sb->shift) - 1);
	int nr;
	if (shallow)
		nr = search(sb, limit, index, in_word, true);
	else
		nr = search(sb, ~0UL, index, sb->round_robin ? in_word : 0, !sb->round_robin);
	sb_update_hint_after(sb, depth, hint, nr);
	preempt_enable();
	return nr;
}

unsigned int cleared_weight(const sbitmap* sb)
{
	unsigned int weight = 0;
	for (unsigned int i = 0; i < sb->map_nr; i++)
		weight += __builtin_popcountl(__atomic_load_n(&sb->map[i].cleared, __ATOMIC_RELAXED) &
					      sb_bits_below(__map_depth(sb, i)));
	return weight;
}

// Bytes of the bit view: 16 to a line behind its offset, paired.
void emit_byte(seq_buf* m, unsigned int offset, u8 byte)
{
	if ((offset & 0xf) == 0) {
		if (offset != 0)
			seq_buf_putc(m, '\n');
		seq_buf_printf(m, "%08x:", offset);
	}
	if ((offset & 0x1) == 0)
		seq_buf_putc(m, ' ');
	seq_buf_printf(m, "%02x", byte);
}

} // namespace

int sbitmap_init_node(sbitmap* sb, unsigned int depth, int shift, gfp_t flags, int node, bool round_robin,
		      bool alloc_hint)
{
	if (shift < 0) {
		shift = 6;
		if (depth >= 4) {
			while ((4U << shift) > depth)
				shift--;
		}
	}
	if (shift > 6)
		return -EINVAL;
	unsigned int bits_per_word = 1u << shift;

	sb->shift = static_cast<unsigned int>(shift);
	sb->depth = depth;
	sb->map_nr = (depth + bits_per_word - 1) / bits_per_word;
	sb->round_robin = round_robin;
	sb->map = nullptr;
	sb->alloc_hint = nullptr;

	// An empty bitmap keeps its hints: a later resize may give it bits,
	// and until then a get simply finds nothing.
	if (alloc_hint) {
		sb->alloc_hint = alloc_percpu_gfp(unsigned int, flags);
		if (!sb->alloc_hint)
			return -ENOMEM;
		if (!round_robin && depth) {
			unsigned int cpu;
			for_each_possible_cpu(cpu)
				*per_cpu_ptr(sb->alloc_hint, cpu) = lib_random_below(depth);
		}
	}
	if (depth == 0)
		return 0;
	sb->map = static_cast<sbitmap_cell*>(kcalloc(sb->map_nr, sizeof(sbitmap_cell), flags));
	if (!sb->map) {
		free_percpu(sb->alloc_hint);
		sb->alloc_hint = nullptr;
		return -ENOMEM;
	}
	for (unsigned int i = 0; i < sb->map_nr; i++)
		spin_lock_init(&sb->map[i].swap_lock);
	return 0;
}

void sbitmap_free(sbitmap* sb)
{
	free_percpu(sb->alloc_hint);
	kfree(sb->map);
	sb->alloc_hint = nullptr;
	sb->map = nullptr;
}

void sbitmap_resize(sbitmap* sb, unsigned int depth)
{
	for (unsigned int i = 0; i < sb->map_nr; i++)
		(void)sb_deferred_clear(&sb->map[i], 0, 0, false);
	unsigned int bits_per_word = 1u << sb->shift;
	sb->depth = depth;
	sb->map_nr = (depth + bits_per_word - 1) / bits_per_word;
}

int sbitmap_get(sbitmap* sb) { return get_with_hint(sb, ~0UL, false); }

int sbitmap_get_shallow(sbitmap* sb, unsigned long shallow_depth) { return get_with_hint(sb, shallow_depth, true); }

bool sbitmap_any_bit_set(const sbitmap* sb)
{
	for (unsigned int i = 0; i < sb->map_nr; i++) {
		const sbitmap_cell* c = &sb->map[i];
		if (__atomic_load_n(&c->word, __ATOMIC_RELAXED) & ~__atomic_load_n(&c->cleared, __ATOMIC_RELAXED))
			return true;
	}
	return false;
}

unsigned int sbitmap_weight(const sbitmap* sb)
{
	unsigned int weight = 0;
	for (unsigned int i = 0; i < sb->map_nr; i++) {
		const sbitmap_cell* c = &sb->map[i];
		unsigned long bits = sb_bits_below(__map_depth(sb, i));
		weight += __builtin_popcountl(__atomic_load_n(&c->word, __ATOMIC_RELAXED) & bits);
	}
	return weight - cleared_weight(sb);
}

void sbitmap_show(const sbitmap* sb, seq_buf* m)
{
	seq_buf_printf(m, "depth=%u\n", sb->depth);
	seq_buf_printf(m, "busy=%u\n", sbitmap_weight(sb));
	seq_buf_printf(m, "cleared=%u\n", cleared_weight(sb));
	seq_buf_printf(m, "bits_per_word=%u\n", 1u << sb->shift);
	seq_buf_printf(m, "map_nr=%u\n", sb->map_nr);
}

void sbitmap_bitmap_show(const sbitmap* sb, seq_buf* m)
{
	u8 byte = 0;
	unsigned int byte_bits = 0;
	unsigned int offset = 0;
	for (unsigned int i = 0; i < sb->map_nr; i++) {
		unsigned long word = __atomic_load_n(&sb->map[i].word, __ATOMIC_RELAXED) &
				     ~__atomic_load_n(&sb->map[i].cleared, __ATOMIC_RELAXED);
		unsigned int word_bits = __map_depth(sb, i);
		while (word_bits > 0) {
			unsigned int bits = min(8 - byte_bits, word_bits);
			byte |= static_cast<u8>((word & sb_bits_below(bits)) << byte_bits);
			byte_bits += bits;
			if (byte_bits == 8) {
				emit_byte(m, offset++, byte);
				byte = 0;
				byte_bits = 0;
			}
			word >>= bits;
			word_bits -= bits;
		}
	}
	if (byte_bits)
		emit_byte(m, offset++, byte);
	if (offset)
		seq_buf_putc(m, '\n');
}

} // namespace tarvo
