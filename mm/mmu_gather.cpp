// Batched unmapping: one TLB flush per batch of cleared entries, pages freed
// after it, table pages after a grace period.
#include <tarvo/bug.h>
#include <tarvo/container_of.h>
#include <tarvo/gfp.h>
#include <tarvo/minmax.h>
#include <tarvo/mm.h>
#include <tarvo/mmu_gather.h>
#include <tarvo/rmap.h>
#include <tarvo/sched.h>
#include <tarvo/slab.h>

#include "user_entries.h"

namespace tarvo {

namespace {

void reset_range(unmap_gather* g)
{
	if (g->flags & gather::whole_space) {
		g->start = g->end = ~0UL;
	} else {
		g->start = g->mm->task_size ? g->mm->task_size : TASK_SIZE_64;
		g->end = 0;
	}
	g->flags &= ~(gather::tables_freed | gather::levels_cleared);
}

void gather_init(unmap_gather* g, mm_struct* mm, bool whole)
{
	g->mm = mm;
	g->flags = whole ? gather::whole_space : 0;
	g->embedded.header = {nullptr, 0, GATHER_EMBEDDED_ENTRIES};
	g->filling = &g->embedded.header;
	g->extra_batches = 0;
	g->table_batch = nullptr;
	reset_range(g);
	__atomic_add_fetch(&mm->flush_pending_count, 1, __ATOMIC_ACQ_REL);
}

page* entry_page(unsigned long e) { return reinterpret_cast<page*>(e & ~(GATHER_DELAY_RMAP | GATHER_RUN)); }

// Pages the entry at i stands for (a run carries its count in the next entry).
unsigned int entry_pages(const unsigned long* entries, u32 i)
{
	return (entries[i] & GATHER_RUN) ? static_cast<unsigned int>(entries[i + 1] >> 2) : 1;
}

void table_batch_free(rcu_head* head)
{
	auto* b = container_of(head, unmap_table_batch, rcu);
	for (u32 i = 0; i < b->used; i++)
		table_page_free(b->tables[i]);
	kfree(b);
}

// The table pages go once no lock-free walker can still be reading them.
void table_batch_release(unmap_gather* g)
{
	if (!g->table_batch)
		return;
	call_rcu(&g->table_batch->rcu, table_batch_free);
	g->table_batch = nullptr;
}

// Releases the pages of one batch, a chunk at a time with a scheduling point between.
void release_batch(unmap_page_batch* b)
{
	unsigned long* entries = b->entries();
	u32 i = 0;
	while (i < b->used) {
		for (u32 done = 0; i < b->used && done < GATHER_FREE_CHUNK; done++) {
			page* p = entry_page(entries[i]);
			const unsigned int n = entry_pages(entries, i);
			for (unsigned int k = 0; k < n; k++)
				user_page_put(p + k);
			i += (entries[i] & GATHER_RUN) ? 2 : 1;
		}
		cond_resched();
	}
	b->used = 0;
}

} // namespace

void unmap_gather_start(unmap_gather* g, mm_struct* mm) { gather_init(g, mm, false); }

void unmap_gather_start_full(unmap_gather* g, mm_struct* mm) { gather_init(g, mm, true); }

void unmap_gather_update_area(unmap_gather* g, vm_area_struct* area)
{
	g->flags &= ~(gather::area_exec | gather::area_pfn | gather::area_huge);
	if (area->vm_flags & vmf::exec)
		g->flags |= gather::area_exec;
	if (area->vm_flags & (vmf::pfnmap | vmf::mixedmap))
		g->flags |= gather::area_pfn;
}

void unmap_gather_start_area(unmap_gather* g, vm_area_struct* area)
{
	gather_init(g, area->mm, false);
	unmap_gather_update_area(g, area);
}

void unmap_gather_note_range(unmap_gather* g, unsigned long start, unsigned long end, unsigned int level_bit)
{
	g->start = min(g->start, start);
	g->end = max(g->end, end);
	g->flags |= level_bit;
}

bool unmap_gather_add_pages(unmap_gather* g, page* first, unsigned int count, bool delay_rmap, unsigned long)
{
	unmap_page_batch* b = g->filling;
	unsigned long* entries = b->entries();
	entries[b->used++] = reinterpret_cast<unsigned long>(first) | (delay_rmap ? GATHER_DELAY_RMAP : 0) |
			     (count > 1 ? GATHER_RUN : 0);
	if (count > 1)
		entries[b->used++] = static_cast<unsigned long>(count) << 2;
	if (delay_rmap)
		g->flags |= gather::rmap_deferred;
	// Keep room for one two-entry item.
	if (b->used < b->capacity - 1)
		return false;
	if ((g->flags & gather::rmap_deferred) && b != &g->embedded.header)
		return true;
	if (b->next) {
		g->filling = b->next;
		return false;
	}
	if (g->extra_batches >= GATHER_MAX_BATCHES)
		return true;
	auto* fresh = static_cast<unmap_page_batch*>(kmalloc(4096, GFP_NOWAIT | __GFP_NOWARN));
	if (!fresh)
		return true;
	*fresh = {nullptr, 0, GATHER_BATCH_ENTRIES};
	b->next = fresh;
	g->filling = fresh;
	g->extra_batches++;
	return false;
}

void unmap_gather_flush_tlb(unmap_gather* g)
{
	if (!(g->flags & (gather::tables_freed | gather::levels_cleared)))
		return;
	unsigned int stride = level_shift[3];
	if (g->flags & gather::page_level_cleared)
		stride = level_shift[3];
	else if (g->flags & gather::middle_level_cleared)
		stride = level_shift[2];
	else if (g->flags & gather::upper_level_cleared)
		stride = level_shift[1];
	else if (g->flags & gather::fourth_level_cleared)
		stride = level_shift[0];
	const bool all = g->flags & (gather::whole_space | gather::flush_everything);
	flush_tlb_mm_range(g->mm, all ? 0 : g->start, all ? TLB_FLUSH_ALL : g->end, stride,
			   g->flags & gather::tables_freed);
	reset_range(g);
}

void unmap_gather_flush_rmaps(unmap_gather* g, vm_area_struct*)
{
	if (!(g->flags & gather::rmap_deferred))
		return;
	unmap_page_batch* batches[2] = {&g->embedded.header, g->filling};
	for (unmap_page_batch* b : batches) {
		unsigned long* entries = b->entries();
		for (u32 i = 0; i < b->used; i += (entries[i] & GATHER_RUN) ? 2 : 1) {
			if (!(entries[i] & GATHER_DELAY_RMAP))
				continue;
			page* p = entry_page(entries[i]);
			for (unsigned int k = 0; k < entry_pages(entries, i); k++)
				page_remove_rmap(p + k);
			entries[i] &= ~GATHER_DELAY_RMAP;
		}
		if (b == g->filling)
			break;
	}
	g->flags &= ~gather::rmap_deferred;
}

void unmap_gather_flush(unmap_gather* g)
{
	unmap_gather_flush_tlb(g);
	if (g->table_batch) {
		unmap_gather_flush_tlb(g); // walker caches too
		table_batch_release(g);
	}
	for (unmap_page_batch* b = &g->embedded.header; b && b->used; b = b->next)
		release_batch(b);
	g->filling = &g->embedded.header;
}

void unmap_gather_table_sync() { synchronize_rcu(); }

void unmap_gather_remove_table(unmap_gather* g, u64* table)
{
	g->flags |= gather::tables_freed;
	if (!g->table_batch) {
		g->table_batch = static_cast<unmap_table_batch*>(kmalloc(sizeof(unmap_table_batch),
									 GFP_NOWAIT | __GFP_NOWARN));
		if (!g->table_batch) {
			unmap_gather_flush_tlb(g);
			unmap_gather_table_sync();
			table_page_free(table);
			return;
		}
		g->table_batch->used = 0;
	}
	g->table_batch->tables[g->table_batch->used++] = table;
	if (g->table_batch->used == GATHER_TABLE_ENTRIES) {
		unmap_gather_flush_tlb(g);
		table_batch_release(g);
	}
}

void unmap_gather_finish(unmap_gather* g)
{
	// Another gather of this space may have cleared entries it has not
	// flushed yet: flush everything.
	if (__atomic_load_n(&g->mm->flush_pending_count, __ATOMIC_ACQUIRE) > 1) {
		g->flags |= gather::whole_space;
		reset_range(g);
		g->flags |= gather::tables_freed;
	}
	unmap_gather_flush(g);
	for (unmap_page_batch* b = g->embedded.header.next; b;) {
		unmap_page_batch* next = b->next;
		kfree(b);
		b = next;
	}
	g->embedded.header.next = nullptr;
	__atomic_sub_fetch(&g->mm->flush_pending_count, 1, __ATOMIC_ACQ_REL);
}

} // namespace tarvo
