// A chunk's allocation map: a used map and a start map of 4-byte granules,
// with free-run hints per page block and for the whole chunk so that a
// search skips what cannot fit. Everything here runs under percpu_spin.
#include <tarvo/bitmap.h>
#include <tarvo/bitops.h>
#include <tarvo/bug.h>
#include <tarvo/find.h>
#include <tarvo/string.h>

#include "percpu_internal.h"

namespace tarvo {

namespace {

constexpr u32 block_bits = PCPU_BITMAP_BLOCK_BITS;

u32 chunk_bits(const pcpu_chunk* c) { return static_cast<u32>(c->page_total) * block_bits; }

u32 align_up(u32 v, u32 a) { return (v + a - 1) & ~(a - 1); }

void hint_reset(pcpu_block_md* h, u32 total)
{
	*h = pcpu_block_md{};
	h->bit_total = total;
	h->first_free = total;
}

void hint_full_free(pcpu_block_md* h, u32 total)
{
	*h = pcpu_block_md{0, 0, total, 0, total, total, 0, total};
}

// Whether a run [at, at + len) holds `bits` granules once its start is
// aligned.
bool run_fits(u32 at, u32 len, u32 bits, u32 align)
{
	return len && align_up(at, align) + bits <= at + len;
}

// Rebuilds a page block's hints from the used map.
void block_refresh(pcpu_chunk* c, u32 index)
{
	pcpu_block_md* b = &c->page_hints[index];
	u32 base = index * block_bits;
	hint_reset(b, block_bits);
	u32 pos = 0;
	while (pos < block_bits) {
		u32 start = static_cast<u32>(find_next_zero_bit(c->used_map, base + block_bits, base + pos)) - base;
		if (start >= block_bits)
			break;
		u32 end = static_cast<u32>(find_next_bit(c->used_map, base + block_bits, base + start)) - base;
		percpu_hint_update(b, start, end);
		pos = end;
	}
}

// Rebuilds the chunk hint from the block hints: runs across block edges
// are merged, runs inside a block are its best run.
void chunk_refresh(pcpu_chunk* c)
{
	pcpu_block_md* h = &c->chunk_hint;
	u32 total = chunk_bits(c);
	hint_reset(h, total);
	long carry = -1;
	for (int i = 0; i < c->page_total; i++) {
		const pcpu_block_md* b = &c->page_hints[i];
		u32 base = static_cast<u32>(i) * block_bits;
		if (b->head_free == block_bits) {
			if (carry < 0)
				carry = base;
			continue;
		}
		if (carry >= 0 || b->head_free)
			percpu_hint_update(h, carry >= 0 ? static_cast<u32>(carry) : base, base + b->head_free);
		if (b->best_len && b->best_at && b->best_at + b->best_len != block_bits)
			percpu_hint_update(h, base + b->best_at, base + b->best_at + b->best_len);
		carry = b->tail_free ? static_cast<long>(base + block_bits - b->tail_free) : -1;
	}
	if (carry >= 0)
		percpu_hint_update(h, static_cast<u32>(carry), total);
	for (int i = 0; i < c->page_total; i++) {
		if (c->page_hints[i].first_free < block_bits) {
			h->first_free = static_cast<u32>(i) * block_bits + c->page_hints[i].first_free;
			break;
		}
	}
}

// Refreshes the blocks of [start, end) and accounts blocks that became
// empty or stopped being empty.
void blocks_refresh(pcpu_chunk* c, u32 start, u32 end) __requires(percpu_spin)
{
	int delta = 0;
	for (u32 i = start / block_bits; i <= (end - 1) / block_bits; i++) {
		bool was_empty = pcpu_block_empty(&c->page_hints[i]);
		block_refresh(c, i);
		bool now_empty = pcpu_block_empty(&c->page_hints[i]);
		if (was_empty != now_empty && test_bit(i, c->mapped_map))
			delta += now_empty ? 1 : -1;
	}
	if (delta)
		pcpu_empty_pages_changed(c, delta);
}

// Whether the run [a_start, a_start + a_len) meets [b_start, b_end).
bool overlaps(u32 a_start, u32 a_len, u32 b_start, u32 b_end)
{
	return a_len && a_start < b_end && b_start < a_start + a_len;
}

// First aligned run of `bits` free granules inside [lo, hi), or -1.
long scan_fit(const pcpu_chunk* c, u32 lo, u32 hi, u32 bits, u32 align)
{
	u32 pos = lo;
	while (pos < hi) {
		pos = static_cast<u32>(find_next_zero_bit(c->used_map, hi, pos));
		if (pos >= hi)
			return -1;
		u32 at = align_up(pos, align);
		if (at + bits > hi)
			return -1;
		u32 used = static_cast<u32>(find_next_bit(c->used_map, at + bits, at));
		if (used >= at + bits)
			return at;
		pos = used + 1;
	}
	return -1;
}

// Walks the page blocks from `from` for the first candidate that holds
// `bits` aligned granules: a run across block edges, or one inside a block
// whose best run fits. Returns its exact start or -1.
long next_fit(const pcpu_chunk* c, u32 from, u32 bits, u32 align)
{
	u32 total = chunk_bits(c);
	long carry = -1;
	for (u32 i = from / block_bits; i < static_cast<u32>(c->page_total); i++) {
		const pcpu_block_md* b = &c->page_hints[i];
		u32 base = i * block_bits;
		u32 lo = from > base ? from : base;
		if (carry >= 0) {
			if (run_fits(static_cast<u32>(carry), base + b->head_free - static_cast<u32>(carry), bits, align))
				return align_up(static_cast<u32>(carry), align);
			if (b->head_free == block_bits)
				continue;
			carry = -1;
		}
		// The block where the walk starts mid-way is scanned directly.
		if (lo > base || run_fits(b->best_at, b->best_len, bits, align)) {
			long at = scan_fit(c, lo, base + block_bits, bits, align);
			if (at >= 0)
				return at;
		}
		if (b->tail_free) {
			u32 tail = base + block_bits - b->tail_free;
			carry = tail > lo ? tail : lo;
			if (test_bit(carry, c->used_map))
				carry = -1;
		}
	}
	if (carry >= 0 && run_fits(static_cast<u32>(carry), total - static_cast<u32>(carry), bits, align))
		return align_up(static_cast<u32>(carry), align);
	return -1;
}

} // namespace

bool pcpu_block_empty(const pcpu_block_md* b) { return b->best_len == b->bit_total && b->first_free == 0; }

void percpu_hint_update(pcpu_block_md* h, u32 start, u32 end)
{
	u32 len = end - start;
	if (start < h->first_free)
		h->first_free = start;
	if (start == 0)
		h->head_free = len;
	if (end == h->bit_total)
		h->tail_free = len;
	if (len > h->best_len) {
		if (h->best_len && h->best_at < start) {
			if (h->best_len > h->scan_len) {
				h->scan_at = h->best_at;
				h->scan_len = h->best_len;
			}
		} else {
			h->scan_len = 0;
		}
		h->best_at = start;
		h->best_len = len;
	} else if (len == h->best_len) {
		if (start == 0 || (h->best_at && __ffs(start) > __ffs(h->best_at))) {
			h->best_at = start;
		} else if (start > h->scan_at || h->best_len > h->scan_len) {
			h->scan_at = start;
			h->scan_len = len;
		}
	} else if (start < h->best_at && (len > h->scan_len || (len == h->scan_len && start > h->scan_at))) {
		h->scan_at = start;
		h->scan_len = len;
	}
	// A scan run is only ever one that lies before the best run.
	if (h->scan_len && h->scan_at >= h->best_at)
		h->scan_len = 0;
}

void pcpu_chunk_maps_init(pcpu_chunk* c)
{
	u32 total = chunk_bits(c);
	bitmap_zero(c->used_map, total);
	bitmap_zero(c->start_map, total + 1);
	for (int i = 0; i < c->page_total; i++)
		hint_full_free(&c->page_hints[i], block_bits);
	hint_full_free(&c->chunk_hint, total);
	c->bytes_free = static_cast<int>(total * PCPU_MIN_ALLOC_SIZE);
}

// A fresh chunk, not yet filed where another CPU could find it.
void pcpu_chunk_hide(pcpu_chunk* c, u32 head_bits, u32 end_bit) __no_thread_safety_analysis
{
	u32 total = chunk_bits(c);
	if (head_bits) {
		bitmap_set(c->used_map, 0, head_bits);
		__set_bit(0, c->start_map);
		__set_bit(head_bits, c->start_map);
		blocks_refresh(c, 0, head_bits);
	}
	if (end_bit < total) {
		bitmap_set(c->used_map, end_bit, total - end_bit);
		__set_bit(end_bit, c->start_map);
		__set_bit(total, c->start_map);
		blocks_refresh(c, end_bit, total);
	}
	c->bytes_free -= static_cast<int>((head_bits + total - end_bit) * PCPU_MIN_ALLOC_SIZE);
	chunk_refresh(c);
}

bool pcpu_range_backed(const pcpu_chunk* c, u32 start, u32 bits, u32* next_unbacked)
{
	u32 first = start / block_bits, last = (start + bits + block_bits - 1) / block_bits;
	u32 hole = static_cast<u32>(find_next_zero_bit(c->mapped_map, last, first));
	if (hole >= last)
		return true;
	*next_unbacked = hole;
	return false;
}

long pcpu_find_fit(pcpu_chunk* c, u32 bits, u32 align, bool atomic)
{
	const pcpu_block_md* h = &c->chunk_hint;
	if (!run_fits(h->best_at, h->best_len, bits, align))
		return -1;
	u32 from = h->first_free;
	if (h->scan_len && h->scan_at < h->best_at && h->scan_len < bits && h->scan_at + h->scan_len > from)
		from = h->scan_at + h->scan_len;
	u32 total = chunk_bits(c);
	while (from < total) {
		long at = next_fit(c, from, bits, align);
		if (at < 0)
			return -1;
		u32 hole;
		if (!atomic || pcpu_range_backed(c, static_cast<u32>(at), bits, &hole))
			return at;
		from = (hole + 1) * block_bits;
	}
	return -1;
}

size_t pcpu_area_alloc(pcpu_chunk* c, u32 start, u32 bits)
{
	u32 end = start + bits;
	pcpu_block_md* h = &c->chunk_hint;
	bitmap_set(c->used_map, start, bits);
	__set_bit(start, c->start_map);
	__set_bit(end, c->start_map);
	if (bits > 1)
		bitmap_clear(c->start_map, start + 1, bits - 1);
	c->bytes_free -= static_cast<int>(bits * PCPU_MIN_ALLOC_SIZE);
	blocks_refresh(c, start, end);

	if (overlaps(h->best_at, h->best_len, start, end)) {
		chunk_refresh(c);
	} else {
		if (h->first_free >= start && h->first_free < end)
			h->first_free = static_cast<u32>(find_next_zero_bit(c->used_map, h->bit_total, end));
		if (start < h->head_free)
			h->head_free = start;
		if (end > h->bit_total - h->tail_free)
			h->tail_free = h->bit_total - end;
		if (overlaps(h->scan_at, h->scan_len, start, end))
			h->scan_len = 0;
	}
	return static_cast<size_t>(start) * PCPU_MIN_ALLOC_SIZE;
}

size_t pcpu_area_free(pcpu_chunk* c, u32 start)
{
	u32 total = chunk_bits(c);
	u32 end = static_cast<u32>(find_next_bit(c->start_map, total + 1, start + 1));
	u32 bits = end - start;
	bitmap_clear(c->used_map, start, bits);
	// A start bit that also ends the area before, or an end bit that also
	// starts the area after, stays.
	if (start == 0 || !test_bit(start - 1, c->used_map))
		__clear_bit(start, c->start_map);
	if (end >= total || !test_bit(end, c->used_map))
		__clear_bit(end, c->start_map);
	c->bytes_free += static_cast<int>(bits * PCPU_MIN_ALLOC_SIZE);
	blocks_refresh(c, start, end);

	// The freed area joined with its free neighbours.
	u32 prev = static_cast<u32>(find_last_bit(c->used_map, start));
	u32 run_start = prev >= start ? 0 : prev + 1;
	u32 run_end = static_cast<u32>(find_next_bit(c->used_map, total, end));
	pcpu_block_md* h = &c->chunk_hint;
	if (overlaps(h->scan_at, h->scan_len, run_start, run_end))
		h->scan_len = 0;
	pcpu_block_md before = *h;
	percpu_hint_update(h, run_start, run_end);
	// Searches skip everything before the scan run's end, so the freed run
	// may only become the scan run where no longer run can hide before it:
	// before the old scan run's end, or as the first free run.
	u32 covered = before.scan_len ? before.scan_at + before.scan_len : before.first_free;
	if (h->scan_len && h->scan_at == run_start && run_start > covered) {
		h->scan_at = before.scan_at;
		h->scan_len = before.scan_len;
	}
	return static_cast<size_t>(bits) * PCPU_MIN_ALLOC_SIZE;
}

int pcpu_size_to_slot(size_t bytes)
{
	if (bytes == pcpu_unit_size)
		return pcpu_slot_empty;
	int slot = static_cast<int>(fls_long(bytes)) - 3;
	return slot < 1 ? 1 : slot;
}

int pcpu_chunk_slot(const pcpu_chunk* c)
{
	if (c->bytes_free < static_cast<int>(PCPU_MIN_ALLOC_SIZE) || !c->chunk_hint.best_len)
		return 0;
	return pcpu_size_to_slot(static_cast<size_t>(c->chunk_hint.best_len) * PCPU_MIN_ALLOC_SIZE);
}

} // namespace tarvo
