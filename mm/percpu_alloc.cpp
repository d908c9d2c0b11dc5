// Per-CPU allocation across chunks: slot lists ordered by each chunk's best
// free run, dynamic chunks created from vmalloc areas and backed with pages
// on demand, frees, and the balance work that keeps a few empty backed pages
// ready for atomic requests and releases what is no longer needed.
#include <asm/dumpstack.h>
#include <tarvo/bitmap.h>
#include <tarvo/bitops.h>
#include <tarvo/bug.h>
#include <tarvo/find.h>
#include <tarvo/printk.h>
#include <tarvo/string.h>
#include <tarvo/workqueue.h>

#include "percpu_internal.h"
#include "slab.h"

namespace tarvo {

DEFINE_SPINLOCK(percpu_spin);
// Lock order: percpu_mutex, then percpu_spin.
DEFINE_MUTEX(percpu_mutex);

pcpu_chunk* pcpu_first_chunk; // set once at start-up
pcpu_chunk* pcpu_reserved_chunk; // set once at start-up, or none
list_links* pcpu_slots;
int pcpu_slot_aside, pcpu_slot_empty, pcpu_slot_unmap, pcpu_slot_count;
int pcpu_empty_mapped_pages;
unsigned long pcpu_mapped_pages_total;
bool pcpu_async_ready;
bool pcpu_balance_pending; // the balance work is queued
bool pcpu_atomic_failed __guarded_by(percpu_spin);

namespace {

constexpr size_t pcpu_max_alloc = 32768;
int warn_budget __guarded_by(percpu_spin) = 10;

// Moves a chunk to the slot its free space calls for: to the front when
// it rose, to the back otherwise.
void chunk_relocate(pcpu_chunk* c, int old_slot) __requires(percpu_spin)
{
	if (c == pcpu_reserved_chunk || c->set_aside)
		return;
	int slot = pcpu_chunk_slot(c);
	if (slot == old_slot)
		return;
	if (slot > old_slot)
		list_move(&c->list_link, &pcpu_slots[slot]);
	else
		list_move_tail(&c->list_link, &pcpu_slots[slot]);
}

void chunk_set_aside(pcpu_chunk* c) __requires(percpu_spin)
{
	if (!c->set_aside) {
		c->set_aside = true;
		pcpu_empty_mapped_pages -= c->empty_mapped;
	}
	list_move(&c->list_link, &pcpu_slots[pcpu_slot_unmap]);
}

void chunk_return(pcpu_chunk* c) __requires(percpu_spin)
{
	if (!c->set_aside)
		return;
	c->set_aside = false;
	pcpu_empty_mapped_pages += c->empty_mapped;
	list_move_tail(&c->list_link, &pcpu_slots[pcpu_chunk_slot(c)]);
}

void chunk_file(pcpu_chunk* c) __requires(percpu_spin)
{
	list_add_tail(&c->list_link, &pcpu_slots[pcpu_chunk_slot(c)]);
}

u32 empty_blocks_in(const pcpu_chunk* c, int first, int last)
{
	u32 n = 0;
	for (int i = first; i < last; i++)
		n += pcpu_block_empty(&c->page_hints[i]);
	return n;
}

// Accounting once pages [first, last) are backed.
void chunk_populated(pcpu_chunk* c, int first, int last) __requires(percpu_spin)
{
	bitmap_set(c->mapped_map, first, last - first);
	c->pages_mapped += last - first;
	pcpu_mapped_pages_total += last - first;
	pcpu_empty_pages_changed(c, static_cast<int>(empty_blocks_in(c, first, last)));
}

void chunk_depopulated(pcpu_chunk* c, int first, int last) __requires(percpu_spin)
{
	pcpu_empty_pages_changed(c, -static_cast<int>(empty_blocks_in(c, first, last)));
	bitmap_clear(c->mapped_map, first, last - first);
	c->pages_mapped -= last - first;
	pcpu_mapped_pages_total -= last - first;
}

void chunk_free_record(pcpu_chunk* c)
{
	pcpu_mem_free(c->mapped_map);
	pcpu_mem_free(c->page_hints);
	pcpu_mem_free(c->start_map);
	pcpu_mem_free(c->used_map);
	pcpu_mem_free(c);
}

pcpu_chunk* chunk_create(gfp_t gfp)
{
	if (slab_boot_state < slab_up) {
		WARN_ONCE(true, "percpu: chunk created before the slab allocator\n");
		return nullptr;
	}
	auto* c = static_cast<pcpu_chunk*>(pcpu_mem_zalloc(sizeof(pcpu_chunk), gfp));
	if (!c)
		return nullptr;
	c->page_total = static_cast<int>(pcpu_unit_pages);
	size_t bits = static_cast<size_t>(c->page_total) * PCPU_BITMAP_BLOCK_BITS;
	c->used_map = static_cast<unsigned long*>(pcpu_mem_zalloc(BITS_TO_LONGS(bits) * sizeof(long), gfp));
	c->start_map = static_cast<unsigned long*>(pcpu_mem_zalloc(BITS_TO_LONGS(bits + 1) * sizeof(long), gfp));
	c->page_hints = static_cast<pcpu_block_md*>(pcpu_mem_zalloc(c->page_total * sizeof(pcpu_block_md), gfp));
	c->mapped_map = static_cast<unsigned long*>(pcpu_mem_zalloc(BITS_TO_LONGS(c->page_total) * sizeof(long), gfp));
	if (!c->used_map || !c->start_map || !c->page_hints || !c->mapped_map) {
		chunk_free_record(c);
		return nullptr;
	}
	INIT_LIST_HEAD(&c->list_link);
	pcpu_chunk_maps_init(c);
	if (pcpu_backing_create(c, gfp)) {
		chunk_free_record(c);
		return nullptr;
	}
	return c;
}

// Removes every backed range of a chunk that nobody can reach any more,
// then its areas and record (percpu_mutex held).
void chunk_destroy(pcpu_chunk* c)
{
	int first = 0;
	for (;;) {
		first = static_cast<int>(find_next_bit(c->mapped_map, c->page_total, first));
		if (first >= c->page_total)
			break;
		int last = static_cast<int>(find_next_zero_bit(c->mapped_map, c->page_total, first));
		pcpu_backing_depopulate(c, first, last);
		pcpu_backing_flush(c, first, last);
		{
			SpinIrqSaveGuard g(percpu_spin);
			chunk_depopulated(c, first, last);
		}
		first = last;
	}
	pcpu_backing_destroy(c);
	chunk_free_record(c);
}

// Backs every unbacked page of [first, last) (percpu_mutex held).
int chunk_back_range(pcpu_chunk* c, int first, int last, gfp_t gfp)
{
	int pos = first;
	while (pos < last) {
		int rs = static_cast<int>(find_next_zero_bit(c->mapped_map, last, pos));
		if (rs >= last)
			break;
		int re = static_cast<int>(find_next_bit(c->mapped_map, last, rs));
		int err = pcpu_backing_populate(c, rs, re, gfp);
		if (err)
			return err;
		SpinIrqSaveGuard g(percpu_spin);
		chunk_populated(c, rs, re);
		pos = re;
	}
	return 0;
}

void alloc_failed(size_t size, size_t align, bool atomic, bool warn, const char* why)
{
	bool report = false, last = false;
	{
		SpinIrqSaveGuard g(percpu_spin);
		if (warn && warn_budget > 0) {
			report = true;
			last = --warn_budget == 0;
		}
		if (atomic)
			pcpu_atomic_failed = true;
	}
	if (report) {
		pr_warn("percpu: allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align, atomic, why);
		if (!atomic)
			dump_stack();
	}
	if (last)
		pr_info("percpu: limit reached, disable warning\n");
	if (atomic)
		pcpu_schedule_balance_work();
}

// Looks for room in the chunks of the slots from the size's slot up to
// slot_empty. Returns the chunk and sets *bit.
pcpu_chunk* find_in_slots(u32 bits, u32 align_bits, bool atomic, u32* bit) __requires(percpu_spin)
{
	for (int slot = pcpu_size_to_slot(bits * PCPU_MIN_ALLOC_SIZE); slot <= pcpu_slot_empty; slot++) {
		list_links* head = &pcpu_slots[slot];
		for (list_links *pos = head->next, *next = pos->next; pos != head; pos = next, next = pos->next) {
			pcpu_chunk* c = list_entry(pos, pcpu_chunk, list_link);
			long at = pcpu_find_fit(c, bits, align_bits, atomic);
			if (at < 0) {
				if (slot < 3)
					list_move(&c->list_link, &pcpu_slots[0]);
				continue;
			}
			*bit = static_cast<u32>(at);
			return c;
		}
	}
	return nullptr;
}

// Takes granules at `bit` of `c` and files the chunk anew.
size_t take_area(pcpu_chunk* c, u32 bit, u32 bits) __requires(percpu_spin)
{
	int old_slot = pcpu_chunk_slot(c);
	size_t off = pcpu_area_alloc(c, bit, bits);
	chunk_relocate(c, old_slot);
	chunk_return(c);
	return off;
}

bool chunk_holds(const pcpu_chunk* c, unsigned long addr)
{
	if (!c)
		return false;
	unsigned long base = reinterpret_cast<unsigned long>(c->base_addr);
	return addr >= base + c->head_skip &&
	       addr < base + static_cast<unsigned long>(c->page_total) * PAGE_SIZE - c->tail_skip;
}

pcpu_chunk* chunk_of_addr(unsigned long addr)
{
	if (pcpu_reserved_chunk && chunk_holds(pcpu_reserved_chunk, addr))
		return pcpu_reserved_chunk;
	if (chunk_holds(pcpu_first_chunk, addr))
		return pcpu_first_chunk;
	// Unit offsets of dynamic chunks: the lowest unit's page is mapped.
	return pcpu_backing_chunk_of(addr + pcpu_unit_offsets[pcpu_lowest_unit_cpu]);
}

// Whether a chunk other than `c` is empty.
bool other_empty_chunk(const pcpu_chunk* c) __requires(percpu_spin)
{
	list_links* head = &pcpu_slots[pcpu_slot_empty];
	for (list_links* pos = head->next; pos != head; pos = pos->next)
		if (list_entry(pos, pcpu_chunk, list_link) != c)
			return true;
	return false;
}

void balance_free(bool empty_only);
void balance_reclaim();
void balance_populate();

} // namespace

void pcpu_empty_pages_changed(pcpu_chunk* c, int delta)
{
	c->empty_mapped += delta;
	if (c != pcpu_reserved_chunk && !c->set_aside)
		pcpu_empty_mapped_pages += delta;
}

// What an allocation asks for, in bytes and in granules.
struct pcpu_request {
	size_t size;
	u32 bits;
	u32 align_bits;
	bool reserved;
	bool atomic;
	gfp_t backing_gfp;
};

namespace {

void balance_work_fn(work_item*) { pcpu_balance_workfn(); }
DECLARE_WORK(pcpu_balance_work, balance_work_fn);

} // namespace

// Population may sleep and callers may hold percpu_spin, so the balance
// runs later on the system workqueue.
void pcpu_schedule_balance_work()
{
	if (!READ_ONCE(pcpu_async_ready))
		return;
	WRITE_ONCE(pcpu_balance_pending, true);
	schedule_work(&pcpu_balance_work);
}

// A request's area: the chunk (null with *err set) and the offset in it;
// its pages are backed unless the request is atomic. Non-atomic requests
// come with percpu_mutex held.
static pcpu_chunk* area_get(const pcpu_request& r, size_t* off, const char** err)
{
	pcpu_chunk* c = nullptr;
	{
		SpinIrqSaveGuard g(percpu_spin);
		if (r.reserved && pcpu_reserved_chunk) {
			long at = pcpu_find_fit(pcpu_reserved_chunk, r.bits, r.align_bits, false);
			if (at < 0) {
				*err = "alloc from reserved chunk failed";
			} else {
				c = pcpu_reserved_chunk;
				*off = pcpu_area_alloc(c, static_cast<u32>(at), r.bits);
			}
		} else {
			for (;;) {
				u32 bit;
				c = find_in_slots(r.bits, r.align_bits, r.atomic, &bit);
				if (c) {
					*off = take_area(c, bit, r.bits);
					break;
				}
				if (r.atomic) {
					*err = "atomic alloc failed, no space left";
					break;
				}
				if (!list_empty(&pcpu_slots[pcpu_slot_empty])) {
					*err = "failed to allocate new chunk"; // an empty chunk always fits
					break;
				}
				g.unlock();
				pcpu_chunk* fresh = chunk_create(r.backing_gfp);
				g.relock();
				if (!fresh) {
					*err = "failed to allocate new chunk";
					break;
				}
				chunk_file(fresh);
			}
		}
		if (c && pcpu_empty_mapped_pages < PCPU_EMPTY_POP_PAGES_LOW)
			pcpu_schedule_balance_work();
	}

	if (c && !r.atomic) {
		int first = static_cast<int>(*off / PAGE_SIZE);
		int last = static_cast<int>((*off + r.size + PAGE_SIZE - 1) / PAGE_SIZE);
		if (chunk_back_range(c, first, last, r.backing_gfp)) {
			SpinIrqSaveGuard g(percpu_spin);
			int old_slot = pcpu_chunk_slot(c);
			pcpu_area_free(c, static_cast<u32>(*off / PCPU_MIN_ALLOC_SIZE));
			chunk_relocate(c, old_slot);
			c = nullptr;
			*err = "failed to populate";
		}
	}
	return c;
}

void* pcpu_alloc_noprof(size_t size, size_t align, bool reserved, gfp_t gfp)
{
	gfp_t backing_gfp = gfp & (GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
	bool atomic = !(gfp & __GFP_DIRECT_RECLAIM);
	bool warn = !(gfp & __GFP_NOWARN);
	if (align < PCPU_MIN_ALLOC_SIZE)
		align = PCPU_MIN_ALLOC_SIZE;
	size = pcpu_round_up(size, PCPU_MIN_ALLOC_SIZE);
	if (!size || size > pcpu_max_alloc || align > PAGE_SIZE || (align & (align - 1))) {
		if (warn)
			WARN(true, "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
		return nullptr;
	}
	if (!pcpu_first_chunk) {
		alloc_failed(size, align, atomic, warn, "failed to allocate new chunk");
		return nullptr;
	}
	pcpu_request r = {size, static_cast<u32>(size / PCPU_MIN_ALLOC_SIZE),
			  static_cast<u32>(align / PCPU_MIN_ALLOC_SIZE), reserved, atomic, backing_gfp};
	const char* err = nullptr;
	size_t off = 0;
	pcpu_chunk* c;
	if (atomic) {
		c = area_get(r, &off, &err);
	} else {
		MutexGuard m(percpu_mutex);
		c = area_get(r, &off, &err);
	}
	if (!c) {
		alloc_failed(size, align, atomic, warn, err);
		return nullptr;
	}

	unsigned long addr = reinterpret_cast<unsigned long>(c->base_addr) + off;
	unsigned int cpu;
	for_each_possible_cpu(cpu) memset(reinterpret_cast<void*>(addr + pcpu_unit_offsets[cpu]), 0, size);
	return reinterpret_cast<void*>(addr - pcpu_handle_delta);
}

void* __alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp) { return pcpu_alloc_noprof(size, align, false, gfp); }

void free_percpu(void __percpu* ptr)
{
	if (!ptr)
		return;
	unsigned long addr = reinterpret_cast<unsigned long>(ptr) + pcpu_handle_delta;
	bool balance = false;
	{
		SpinIrqSaveGuard g(percpu_spin);
		pcpu_chunk* c = chunk_of_addr(addr);
		if (WARN_ON_ONCE(!c))
			return;
		u32 bit = static_cast<u32>((addr - reinterpret_cast<unsigned long>(c->base_addr)) / PCPU_MIN_ALLOC_SIZE);
		if (WARN_ON_ONCE(!test_bit(bit, c->start_map) || !test_bit(bit, c->used_map)))
			return;
		int old_slot = pcpu_chunk_slot(c);
		pcpu_area_free(c, bit);
		chunk_relocate(c, old_slot);
		if (c == pcpu_reserved_chunk)
			return;
		if (!c->set_aside && pcpu_chunk_slot(c) == pcpu_slot_empty) {
			balance = other_empty_chunk(c);
		} else if (c != pcpu_first_chunk &&
			   ((c->set_aside && c->empty_mapped) ||
			    (pcpu_empty_mapped_pages > PCPU_EMPTY_POP_PAGES_HIGH + c->empty_mapped &&
			     c->empty_mapped >= c->page_total / 4))) {
			chunk_set_aside(c);
			balance = true;
		}
	}
	if (balance)
		pcpu_schedule_balance_work();
}

unsigned long percpu_pages_in_use()
{
	SpinIrqSaveGuard g(percpu_spin);
	return pcpu_mapped_pages_total * pcpu_unit_count;
}

namespace {

// Destroys the chunks on slot_empty but the first one there; with
// `empty_only`, only those without backed pages.
void balance_free(bool empty_only)
{
	LIST_HEAD(doomed);
	{
		SpinIrqSaveGuard g(percpu_spin);
		list_links* head = &pcpu_slots[pcpu_slot_empty];
		bool first = true;
		for (list_links *pos = head->next, *next = pos->next; pos != head; pos = next, next = pos->next) {
			pcpu_chunk* c = list_entry(pos, pcpu_chunk, list_link);
			if (first || c->fixed) {
				first = false;
				continue;
			}
			if (!empty_only || !c->empty_mapped)
				list_move(&c->list_link, &doomed);
		}
	}
	while (!list_empty(&doomed)) {
		pcpu_chunk* c = list_first_entry(&doomed, pcpu_chunk, list_link);
		list_del(&c->list_link);
		chunk_destroy(c);
	}
}

// Removes the backing of free pages of set-aside chunks, from the last page
// down, while other chunks keep enough empty backed pages: the first chunk
// waiting for it, under percpu_spin, which is dropped around each call into
// the backing. False when no chunk waits.
bool reclaim_next_chunk()
{
	SpinIrqSaveGuard g(percpu_spin);
	if (list_empty(&pcpu_slots[pcpu_slot_unmap]))
		return false;
	pcpu_chunk* c = list_first_entry(&pcpu_slots[pcpu_slot_unmap], pcpu_chunk, list_link);
	bool back_in_service = false;
	int end = -1, start = -1, flush_first = c->page_total, flush_last = -1;
	for (int i = c->page_total - 1; i >= 0; i--) {
		if (!c->empty_mapped)
			break;
		if (pcpu_empty_mapped_pages < PCPU_EMPTY_POP_PAGES_HIGH) {
			back_in_service = true;
			break;
		}
		bool free_page = test_bit(i, c->mapped_map) && pcpu_block_empty(&c->page_hints[i]);
		if (free_page) {
			if (end < 0)
				end = i;
			start = i;
		}
		if (end < 0 || (free_page && i > 0))
			continue;
		g.unlock();
		pcpu_backing_depopulate(c, start, end + 1);
		g.relock();
		chunk_depopulated(c, start, end + 1);
		flush_first = start < flush_first ? start : flush_first;
		flush_last = end > flush_last ? end : flush_last;
		end = -1;
	}
	if (flush_last >= 0) {
		g.unlock();
		pcpu_backing_flush(c, flush_first, flush_last + 1);
		g.relock();
	}
	if (back_in_service || pcpu_chunk_slot(c) == pcpu_slot_empty)
		chunk_return(c);
	else
		list_move(&c->list_link, &pcpu_slots[pcpu_slot_aside]);
	return true;
}

void balance_reclaim()
{
	while (reclaim_next_chunk()) {
	}
}

// The first chunk of a slot that has unbacked pages, or NULL.
pcpu_chunk* chunk_with_holes(int slot)
{
	SpinIrqSaveGuard g(percpu_spin);
	list_links* head = &pcpu_slots[slot];
	for (list_links* pos = head->next; pos != head; pos = pos->next) {
		pcpu_chunk* c = list_entry(pos, pcpu_chunk, list_link);
		if (c->pages_mapped < c->page_total)
			return c;
	}
	return nullptr;
}

// Backs up to `target` unbacked pages of `c`; false when a population failed.
bool populate_chunk(pcpu_chunk* c, int& target, gfp_t gfp)
{
	int pos = 0;
	while (target > 0) {
		int rs = static_cast<int>(find_next_zero_bit(c->mapped_map, c->page_total, pos));
		if (rs >= c->page_total)
			break;
		int re = static_cast<int>(find_next_bit(c->mapped_map, c->page_total, rs));
		if (re - rs > target)
			re = rs + target;
		if (pcpu_backing_populate(c, rs, re, gfp))
			return false;
		SpinIrqSaveGuard g(percpu_spin);
		chunk_populated(c, rs, re);
		target -= re - rs;
		pos = re;
	}
	return true;
}

void balance_populate()
{
	int target;
	{
		SpinIrqSaveGuard g(percpu_spin);
		if (pcpu_atomic_failed) {
			target = PCPU_EMPTY_POP_PAGES_HIGH;
			pcpu_atomic_failed = false;
		} else {
			target = PCPU_EMPTY_POP_PAGES_HIGH - pcpu_empty_mapped_pages;
			target = target < 0 ? 0 : target > PCPU_EMPTY_POP_PAGES_HIGH ? PCPU_EMPTY_POP_PAGES_HIGH : target;
		}
	}
	while (target > 0) {
		for (int slot = pcpu_size_to_slot(PAGE_SIZE); slot <= pcpu_slot_empty && target > 0; slot++) {
			pcpu_chunk* c = chunk_with_holes(slot);
			if (c && !populate_chunk(c, target, GFP_NOIO))
				return;
		}
		if (target <= 0)
			return;
		pcpu_chunk* fresh = chunk_create(GFP_NOIO | __GFP_NORETRY | __GFP_NOWARN);
		if (!fresh)
			return;
		SpinIrqSaveGuard g(percpu_spin);
		chunk_file(fresh);
	}
}

} // namespace

void pcpu_balance_workfn()
{
	WRITE_ONCE(pcpu_balance_pending, false);
	if (!pcpu_first_chunk)
		return;
	MutexGuard g(percpu_mutex);
	balance_free(false);
	balance_reclaim();
	balance_populate();
	balance_free(true);
}

} // namespace tarvo
