// Page descriptors: the checks made when a block is handed out or
// returned, their preparation, the bad-page report and the page dump.
#include <asm/dumpstack.h>
#include <asm/stacktrace.h>
#include <tarvo/folio_batch.h>
#include <tarvo/hexdump.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/ratelimit.h>
#include <tarvo/string.h>

#include "internal.h"

namespace tarvo {

bool page_checking;
bool init_on_alloc, init_on_free;

namespace {

// Bad-page rate limit: 60 reports, then silence until a minute after the
// first of the burst. Plain globals: races only blur the counts.
unsigned long bad_resume_at;
unsigned long bad_nr_shown;
unsigned long bad_nr_unshown;

constexpr unsigned long bad_page_burst = 60;
constexpr unsigned long bad_page_window = 60 * HZ;

bool page_pool_signature(const page* p)
{
	constexpr unsigned long ignored = 0x3UL | (((1UL << 32) - 1) << 7);
	return (p->compound_head & ~ignored) == pool_signature;
}

// The reason of the last failing test, or NULL; later tests take precedence.
const char* page_bad_reason(const page* p, unsigned long flags_mask, const char* flags_reason)
{
	const char* reason = nullptr;
	if (READ_ONCE(p->mapcount) != -1)
		reason = "nonzero mapcount";
	if (p->mapping_word != 0)
		reason = "non-NULL mapping";
	if (page_ref_count(p) != 0)
		reason = "nonzero _refcount";
	if (p->flags & flags_mask)
		reason = flags_reason;
	if (page_pool_signature(p))
		reason = "page_pool leak";
	return reason;
}

bool free_page_is_bad(page* p)
{
	const char* reason = page_bad_reason(p, PAGE_FLAGS_CHECK_AT_FREE, "PAGE_FLAGS_CHECK_AT_FREE flag(s) set");
	if (!reason)
		return false;
	bad_page_report(p, reason);
	return true;
}

// One tail of a large folio being freed; returns 1 when it was bad.
int folio_tail_check(page* head, page* p)
{
	folio* f = reinterpret_cast<folio*>(head);
	const char* reason = nullptr;
	long i = p - head;
	if (page_checking) {
		if (i == 1) {
			if (f->entire_mapcount != -1)
				reason = "nonzero entire_mapcount";
			else if (f->large_mapcount != -1)
				reason = "nonzero large_mapcount";
			else if ((f->nr_pages_mapped & ((1 << 23) - 1)) != 0)
				reason = "nonzero nr_pages_mapped";
			else if (f->pincount != 0)
				reason = "nonzero pincount";
		} else if (i == 2) {
			if (f->split_queue_link.next != &f->split_queue_link)
				reason = "on deferred list";
		} else if (p->mapping_word != tail_poison) {
			reason = "corrupted mapping in tail page";
		}
		if (!reason && !(p->compound_head & 1))
			reason = "PageTail not set";
		else if (!reason && compound_head(p) != head)
			reason = "compound_head not consistent";
		if (reason)
			bad_page_report(p, reason);
	}
	p->mapping_word = 0;
	p->compound_head = 0;
	return reason ? 1 : 0;
}

void zero_pages(page* p, unsigned int order)
{
	for (unsigned long i = 0; i < (1UL << order); i++)
		memset(page_address(p + i), 0, PAGE_SIZE);
}

const char* const page_type_names[] = { "buddy", "offline", "table", "guard", "hugetlb", "slab", "unknown", "unaccepted" };

} // namespace

void bad_page_reset_for_test()
{
	bad_resume_at = 0;
	bad_nr_shown = 0;
	bad_nr_unshown = 0;
}

void bad_page_report(page* p, const char* reason)
{
	bool shown = true;
	if (bad_nr_shown == bad_page_burst) {
		if (static_cast<long>(jiffies - bad_resume_at) < 0) {
			bad_nr_unshown++;
			shown = false;
		} else {
			if (bad_nr_unshown) {
				pr_alert("BUG: Bad page state: %lu messages suppressed\n", bad_nr_unshown);
				bad_nr_unshown = 0;
			}
			bad_nr_shown = 0;
		}
	}
	if (shown) {
		if (bad_nr_shown++ == 0)
			bad_resume_at = jiffies + bad_page_window;
		pr_alert("BUG: Bad page state in process %s  pfn:%05lx\n", task_comm(nullptr), page_to_frame(p));
		dump_page(p, reason);
		dump_stack();
	}
	if (PageBuddy(p))
		page_clear_type(p);
	add_taint(TAINT_BAD_PAGE, false);
}

void dump_page(const page* p, const char* reason)
{
	if (p->flags == ~0UL) {
		pr_warn("page:%p is uninitialized and poisoned", p);
	} else {
		page snap = *p;
		page head_copy[2];
		unsigned long idx = 0;
		unsigned long nr_pages = 1;
		const page* fol = p;
		for (int tries = 0;; tries++) {
			snap = *p;
			idx = 0;
			fol = p;
			if (snap.compound_head & 1) {
				fol = reinterpret_cast<const page*>(snap.compound_head - 1);
				idx = page_to_frame(p) - page_to_frame(fol);
			}
			if (idx >= (1UL << 18)) {
				fol = p;
				idx = 0;
			}
			head_copy[0] = fol == p ? snap : fol[0];
			head_copy[1] = (head_copy[0].flags & (1UL << PG_head)) ? fol[1] : page{};
			nr_pages = (head_copy[0].flags & (1UL << PG_head))
					   ? reinterpret_cast<const folio*>(head_copy)->nr_pages
					   : 1;
			if (idx <= nr_pages)
				break;
			if (tries == 5) {
				pr_warn("page does not match folio\n");
				snap.compound_head &= ~1UL;
				fol = p;
				idx = 0;
				head_copy[0] = snap;
				nr_pages = 1;
				break;
			}
		}
		const folio* fc = reinterpret_cast<const folio*>(head_copy);
		bool large = head_copy[0].flags & (1UL << PG_head);
		bool typed = static_cast<s32>(snap.page_type) < -(1 << 24);
		int mapcount = typed ? 0 : snap.mapcount + 1;
		bool anon = (head_copy[0].mapping_word & mapping_tags) == anon_tag;
		void* mapping = anon ? nullptr : reinterpret_cast<void*>(head_copy[0].mapping_word & ~mapping_tags);
		pr_warn("page: refcount:%d mapcount:%d mapping:%p index:%#lx pfn:%#lx\n", head_copy[0]._refcount,
			mapcount, mapping, head_copy[0].index + idx, page_to_frame(p));
		if (large)
			pr_warn("head: order:%u mapcount:%d entire_mapcount:%d nr_pages_mapped:%d pincount:%d\n",
				static_cast<unsigned int>(fc->tail1_flags & 0xff), fc->large_mapcount + 1,
				fc->entire_mapcount + 1, fc->nr_pages_mapped & ((1 << 23) - 1), fc->pincount);
		pr_warn("%sflags: %pGp%s\n", anon ? "anon " : "", &head_copy[0].flags, "");
		if (static_cast<s32>(head_copy[0].page_type) < -(1 << 24)) {
			unsigned int t = head_copy[0].page_type >> 24;
			pr_warn("page_type: %x(%s)\n", t, t <= 0xf7 ? page_type_names[t - 0xf0] : "unknown");
		}
		print_hex_dump(KERN_WARNING, "raw: ", DUMP_PREFIX_NONE, 32, 8, &snap, sizeof(snap), false);
		if (large)
			print_hex_dump(KERN_WARNING, "head: ", DUMP_PREFIX_NONE, 32, 8, head_copy, sizeof(head_copy), false);
	}
	if (reason)
		pr_warn("page dumped because: %s\n", reason);
}

bool page_free_prepare(page* p, unsigned int order)
{
	int bad = 0;
	bool compound = PageHead(p);
	folio* f = reinterpret_cast<folio*>(p);
	if (page_test_flag(p, PG_mlocked)) {
		unsigned long nr = 1UL << order;
		page_clear_flag(p, PG_mlocked);
		mod_zone_page_state(page_zone(p), NR_MLOCK, -static_cast<long>(nr));
		count_vm_events(UNEVICTABLE_PGCLEARED, static_cast<long>(nr));
	}
	if (order) {
		if (compound)
			f->tail1_flags &= ~first_tail_clear_mask;
		for (unsigned long i = 1; i < (1UL << order); i++) {
			page* t = p + i;
			if (compound)
				bad += folio_tail_check(p, t);
			if (page_checking && free_page_is_bad(t)) {
				bad++;
				continue;
			}
			t->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
		}
	}
	if (p->mapping_word & mapping_tags)
		p->mapping_word = 0;
	if (page_checking) {
		if (free_page_is_bad(p))
			bad++;
		if (bad)
			return false;
	}
	p->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
	p->private_ = 0;
	if (init_on_free)
		zero_pages(p, order);
	return true;
}

bool page_handout_check(page* p, unsigned int order)
{
	if (!page_checking)
		return true;
	for (unsigned long i = 0; i < (1UL << order); i++) {
		page* q = p + i;
		const char* reason =
			page_bad_reason(q, PAGE_FLAGS_CHECK_AT_PREP, "PAGE_FLAGS_CHECK_AT_PREP flag(s) set");
		if (reason) {
			bad_page_report(q, reason);
			return false;
		}
	}
	return true;
}

void page_prep_new(page* p, unsigned int order, gfp_t gfp, unsigned int aflags)
{
	p->private_ = 0;
	if ((init_on_alloc || (gfp & __GFP_ZERO)) && !init_on_free)
		zero_pages(p, order);
	page_set_refcounted(p);
	if (order && (gfp & __GFP_COMP)) {
		folio* f = reinterpret_cast<folio*>(p);
		page_set_flag(p, PG_head);
		for (unsigned long i = 1; i < (1UL << order); i++) {
			page* t = p + i;
			t->mapping_word = tail_poison;
			t->compound_head = reinterpret_cast<unsigned long>(p) + 1;
			t->private_ = 0;
		}
		f->tail1_flags = (f->tail1_flags & ~0xffUL) | order;
		f->nr_pages = 1U << order;
		f->large_mapcount = -1;
		f->entire_mapcount = -1;
		f->nr_pages_mapped = 0;
		f->pincount = 0;
		if (order > 1)
			INIT_LIST_HEAD(&f->split_queue_link);
	}
	p->compound_head = (aflags & att_no_wmarks) ? emergency_mark : 0;
}

void split_page(page* p, unsigned int order)
{
	for (unsigned long i = 1; i < (1UL << order); i++)
		page_set_refcounted(p + i);
}

void __free_pages(page* p, unsigned int order)
{
	bool head = PageHead(p);
	if (page_ref_release(p)) {
		page_free_unref(p, order);
		return;
	}
	if (head)
		return;
	while (order-- > 0)
		page_free_unref(p + (1UL << order), order);
}

void folio_put(folio* f)
{
	if (page_ref_release(&f->head)) {
		folio_lru_unlink_dying(f);
		page_free_unref(&f->head, folio_order(f));
	}
}

} // namespace tarvo
