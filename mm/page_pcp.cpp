// Per-CPU page caches in front of the buddy lists, orders 0 to 3.
//
// A zone without real sets (the boot set: limits 0, batch 1) has no
// `pageset` and every request and free goes straight to the buddy lists,
// which is what a set with those limits would do.
#include <tarvo/cpu.h>
#include <tarvo/folio_batch.h>
#include <tarvo/minmax.h>
#include <tarvo/vmstat.h>

#include "internal.h"

namespace tarvo {

namespace {

constexpr unsigned int pcp_batch_scale_max = 5;

// Serialises pcp_drain_all.
DEFINE_SPINLOCK(pcp_drain_lock);

inline int clamp_int(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

inline int clamp_high(per_cpu_pages* pcp)
{
	pcp->high = clamp_int(pcp->high, pcp->high_floor, pcp->high_ceiling);
	return pcp->high;
}

// How many blocks one refill takes.
int pcp_refill_batch(per_cpu_pages* pcp, zone* z, unsigned int order)
{
	int base = pcp->batch;
	int high = clamp_high(pcp);
	if (high < base)
		return 1;
	int batch = order ? base : base << pcp->refill_shift;
	if (pcp->high_floor != pcp->high_ceiling && !(READ_ONCE(z->flags) & (1UL << ZONE_BELOW_HIGH)))
		high = pcp->high = min(high + batch, pcp->high_ceiling);
	if (!order) {
		int cap = max(high - pcp->count - base, base);
		if (batch <= cap && pcp->refill_shift < pcp_batch_scale_max)
			pcp->refill_shift++;
		batch = min(batch, cap);
	}
	if (batch > 1)
		batch = max(batch >> order, 2);
	return batch;
}

int pcp_refill(zone* z, unsigned int order, int count, list_links* list, unsigned int mt, unsigned int aflags)
{
	SpinIrqSaveGuard guard(z->lock);
	rmqueue_mode mode = rmqueue_mode::normal;
	int i;
	for (i = 0; i < count; i++) {
		page* p = rmqueue_type_search(z, order, mt, aflags, &mode);
		if (!p)
			break;
		list_add_tail(&p->lru, list);
	}
	return i;
}

// The limit above which a free trims the set; adjusts `high` on the way.
int pcp_free_limit(per_cpu_pages* pcp, zone* z, int batch, bool free_high)
{
	int high_min = pcp->high_floor;
	int high = clamp_high(pcp);
	if (!high)
		return 0;
	if (free_high) {
		pcp->high = max(high - (batch << pcp_batch_scale_max), high_min);
		return 0;
	}
	unsigned long zflags = READ_ONCE(z->flags);
	if (zflags & (1UL << ZONE_RECLAIM_ACTIVE)) {
		pcp->high = max(high - max<int>(pcp->recent_frees, batch), high_min);
		return min(batch << 2, pcp->high);
	}
	if (high_min == pcp->high_ceiling)
		return high;
	if (zflags & (1UL << ZONE_BELOW_HIGH)) {
		pcp->high = max(high - max<int>(pcp->recent_frees, batch), high_min);
		return max(pcp->count, high_min);
	}
	if (pcp->count >= high) {
		int need = clamp_int(pcp->recent_frees + batch, high_min, pcp->high_ceiling);
		if (pcp->high < need)
			pcp->high = need;
	}
	return high;
}

int pcp_free_count(per_cpu_pages* pcp, int batch, int limit, bool free_high)
{
	if (free_high)
		return min(pcp->count, batch << pcp_batch_scale_max);
	if (limit < batch)
		return 1;
	return min(max<int>(pcp->recent_frees, batch), limit - batch);
}

// Moves up to `count` pages to the buddy lists, starting with list
// `pindex`, then round-robin. Caller holds the set's lock.
void pcp_free_bulk(zone* z, int count, per_cpu_pages* pcp, unsigned int pindex)
{
	count = min(count, pcp->count);
	SpinIrqSaveGuard guard(z->lock);
	int idx = static_cast<int>(pindex) - 1;
	while (count > 0) {
		list_links* list;
		do {
			if (++idx > static_cast<int>(NR_PCP_LISTS) - 1)
				idx = 0;
			list = &pcp->lists[idx];
		} while (list_empty(list));
		unsigned int order = static_cast<unsigned int>(idx) / MIGRATE_PCPTYPES;
		int nr = 1 << order;
		do {
			page* p = list_last_entry(list, page, lru);
			unsigned long pfn = page_to_frame(p);
			list_del(&p->lru);
			count -= nr;
			pcp->count -= nr;
			buddy_free_one(p, pfn, z, order, get_pageblock_migratetype(p), 0);
		} while (count > 0 && !list_empty(list));
	}
}

void pcp_free_commit(zone* z, per_cpu_pages* pcp, page* p, unsigned int order, unsigned int mt)
{
	pcp->refill_shift >>= 1;
	count_vm_events(PGFREE, 1L << order);
	unsigned int pindex = order_to_pindex(mt, order);
	list_add(&p->lru, &pcp->lists[pindex]);
	pcp->count += 1 << order;
	int batch = READ_ONCE(pcp->batch);
	bool free_high = false;
	if (order) {
		free_high = pcp->recent_frees >= batch && (pcp->flags & PCPF_PREV_FREE_HIGH_ORDER) &&
			    (!(pcp->flags & PCPF_FREE_HIGH_BATCH) || pcp->count >= batch);
		pcp->flags |= PCPF_PREV_FREE_HIGH_ORDER;
	} else {
		pcp->flags &= ~PCPF_PREV_FREE_HIGH_ORDER;
	}
	if (pcp->recent_frees < batch << pcp_batch_scale_max)
		pcp->recent_frees = static_cast<short>(pcp->recent_frees + (1 << order));
	int limit = pcp_free_limit(pcp, z, batch, free_high);
	if (pcp->count >= limit) {
		pcp_free_bulk(z, pcp_free_count(pcp, batch, limit, free_high), pcp, pindex);
		if ((READ_ONCE(z->flags) & (1UL << ZONE_BELOW_HIGH)) &&
		    zone_wmark_ok(z, 0, high_wmark_pages(z), ZONE_MOVABLE, 0,
				  static_cast<long>(zone_page_state(z, NR_FREE_PAGES))))
			__atomic_fetch_and(&z->flags, ~(1UL << ZONE_BELOW_HIGH), __ATOMIC_RELAXED);
	}
}

} // namespace

void pcp_init(per_cpu_pages* pcp)
{
	spin_lock_init(&pcp->lock);
	pcp->count = 0;
	pcp->high = pcp->high_floor = pcp->high_ceiling = 0;
	pcp->batch = 1;
	pcp->flags = 0;
	pcp->refill_shift = 0;
	pcp->recent_frees = 0;
	for (auto& l : pcp->lists)
		INIT_LIST_HEAD(&l);
}

page* pcp_take_page(zone* z, unsigned int order, unsigned int mt, unsigned int aflags)
{
	if (!z->pageset)
		return nullptr;
	preempt_disable();
	per_cpu_pages* pcp = per_cpu_ptr(z->pageset, smp_processor_id());
	page* p = nullptr;
	if (spin_trylock(&pcp->lock)) {
		pcp->recent_frees = static_cast<short>(pcp->recent_frees >> 1);
		list_links* list = &pcp->lists[order_to_pindex(mt, order)];
		for (;;) {
			if (list_empty(list)) {
				int taken = pcp_refill(z, order, pcp_refill_batch(pcp, z, order), list, mt, aflags);
				pcp->count += taken << order;
				if (list_empty(list))
					break;
			}
			page* q = list_first_entry(list, page, lru);
			list_del(&q->lru);
			pcp->count -= 1 << order;
			if (page_handout_check(q, order)) {
				p = q;
				break;
			}
		}
		spin_unlock(&pcp->lock);
	}
	preempt_enable();
	return p;
}

bool pcp_free_page(zone* z, page* p, unsigned long, unsigned int order, unsigned int mt)
{
	if (!z->pageset)
		return false;
	preempt_disable();
	per_cpu_pages* pcp = per_cpu_ptr(z->pageset, smp_processor_id());
	bool done = spin_trylock(&pcp->lock);
	if (done) {
		pcp_free_commit(z, pcp, p, order, mt);
		spin_unlock(&pcp->lock);
	}
	preempt_enable();
	return done;
}

void pcp_drain_zone(unsigned int cpu, zone* z)
{
	if (!z->pageset)
		return;
	per_cpu_pages* pcp = per_cpu_ptr(z->pageset, cpu);
	for (;;) {
		SpinGuard guard(pcp->lock);
		if (!pcp->count)
			return;
		pcp_free_bulk(z, min(pcp->count, pcp->batch << pcp_batch_scale_max), pcp, 0);
	}
}

void pcp_drain_cpu(unsigned int cpu)
{
	for_each_populated_zone(z)
		pcp_drain_zone(cpu, z);
}

int page_alloc_cpu_online(unsigned int cpu)
{
	// Still coming up: it counts already.
	pcp_limits_all_update(num_online_cpus() + (cpumask_test_cpu(cpu, cpu_online_mask) ? 0 : 1));
	return 0;
}

// What the dead CPU held back goes where every CPU sees it; the CPUs left
// share the limits.
int page_alloc_cpu_dead(unsigned int cpu)
{
	lru_batches_drain_cpu(cpu);
	pcp_drain_cpu(cpu);
	vmstat_fold_dead_cpu(cpu);
	pcp_limits_all_update(num_online_cpus());
	return 0;
}

void pcp_drain_local(zone* z)
{
	preempt_disable();
	unsigned int cpu = smp_processor_id();
	if (z)
		pcp_drain_zone(cpu, z);
	else
		pcp_drain_cpu(cpu);
	preempt_enable();
}

void pcp_drain_all(zone* only, bool force)
{
	if (only) {
		spin_lock(&pcp_drain_lock);
	} else if (!spin_trylock(&pcp_drain_lock)) {
		return;
	}
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		bool has_pages = force;
		for_each_populated_zone(z) {
			if (has_pages || (only && z != only) || !z->pageset)
				continue;
			has_pages = READ_ONCE(per_cpu_ptr(z->pageset, cpu)->count) != 0;
		}
		if (!has_pages)
			continue;
		if (only)
			pcp_drain_zone(cpu, only);
		else
			pcp_drain_cpu(cpu);
	}
	spin_unlock(&pcp_drain_lock);
}

bool pcp_decay_high(zone* z, per_cpu_pages* pcp)
{
	bool changed = false;
	int batch = READ_ONCE(pcp->batch);
	if (pcp->high_floor < pcp->high) {
		pcp->high = max(max(pcp->count - (batch << pcp_batch_scale_max), pcp->high - (pcp->high >> 3)),
				pcp->high_floor);
		changed = true;
	}
	for (int to_drain = pcp->count - pcp->high; to_drain > 0; to_drain = pcp->count - pcp->high) {
		SpinGuard guard(pcp->lock);
		pcp_free_bulk(z, min(to_drain, batch), pcp, 0);
		changed = true;
	}
	return changed;
}

unsigned long zone_pcp_free_pages(const zone* z)
{
	if (!z->pageset)
		return 0;
	unsigned long sum = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		sum += static_cast<unsigned long>(READ_ONCE(per_cpu_ptr(z->pageset, cpu)->count));
	return sum;
}

} // namespace tarvo
