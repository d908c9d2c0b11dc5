// The node's LRU vector: its lists and counters, and the unlinking of a
// folio whose last reference went (the release path of the page allocator
// calls it, so it depends on nothing but the lists and the counters).
#include <tarvo/mmzone.h>
#include <tarvo/pagemap.h>
#include <tarvo/vmstat.h>

#include "lru_internal.h"

namespace tarvo {

namespace {

// One node: its LRU vector.
lru_vector node_lru;

void lru_count(const folio* f, lru_list kind, long nr)
{
	page* p = const_cast<page*>(&f->head);
	mod_zone_page_state(page_zone(p), static_cast<zone_stat_item>(NR_ZONE_INACTIVE_ANON + static_cast<int>(kind)), nr);
	mod_node_page_state(page_pgdat(p), static_cast<node_stat_item>(NR_INACTIVE_ANON + static_cast<int>(kind)), nr);
}

} // namespace

static void lru_link(lru_vector* v, folio* f, bool tail)
{
	const lru_list kind = folio_lru_list(f);
	const long nr = static_cast<long>(folio_nr_pages(f));
	lru_count(f, kind, nr);
	v->nr_pages[kind] += nr;
	if (kind == LRU_UNEVICTABLE)
		return;
	if (tail)
		list_add_tail(&f->head.lru, &v->lru_lists[kind]);
	else
		list_add(&f->head.lru, &v->lru_lists[kind]);
}

void lru_vector_add_folio(lru_vector* v, folio* f) { lru_link(v, f, false); }
void lru_vector_add_folio_tail(lru_vector* v, folio* f) { lru_link(v, f, true); }

void lru_vector_del_folio(lru_vector* v, folio* f)
{
	const lru_list kind = folio_lru_list(f);
	const long nr = static_cast<long>(folio_nr_pages(f));
	if (kind != LRU_UNEVICTABLE)
		list_del(&f->head.lru);
	lru_count(f, kind, -nr);
	v->nr_pages[kind] -= nr;
}

lru_vector* node_lru_vector() { return &node_lru; }

void lru_vector_init(lru_vector* v)
{
	*v = lru_vector{};
	spin_lock_init(&v->vector_lock);
	for (auto& l : v->lru_lists)
		INIT_LIST_HEAD(&l);
	// Unevictable folios are never linked: any use of this head faults.
	list_del(&v->lru_lists[LRU_UNEVICTABLE]);
}

lru_list folio_lru_list(const folio* f)
{
	if (folio_test_flag(f, PG_unevictable))
		return LRU_UNEVICTABLE;
	const int file = !folio_test_flag(f, PG_swapbacked);
	return static_cast<lru_list>(2 * file + folio_test_flag(f, PG_active));
}

void folio_lru_unlink_dying(folio* f)
{
	if (folio_test_flag(f, PG_lru)) {
		unsigned long flags;
		spin_lock_irqsave(&node_lru_vector()->vector_lock, flags);
		lru_vector_del_folio(node_lru_vector(), f);
		folio_clear_flag(f, PG_lru);
		spin_unlock_irqrestore(&node_lru_vector()->vector_lock, flags);
	}
	// Active and unevictable together are left for the bad-page check.
	if (!(folio_test_flag(f, PG_active) && folio_test_flag(f, PG_unevictable))) {
		folio_clear_flag(f, PG_active);
		folio_clear_flag(f, PG_unevictable);
	}
}

} // namespace tarvo
