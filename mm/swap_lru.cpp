// The LRU lists of the node and the per-CPU batches that feed them.
//
// The lru flag of a folio is the ownership token of its LRU link: only the
// party that cleared it may unlink or relink the folio, so every move
// starts with an atomic test-and-clear and skips folios whose flag was
// already clear (isolated meanwhile). Each CPU's batches are touched only
// by that CPU with preemption off; other CPUs are drained by work queued
// on them.
#include <tarvo/bug.h>
#include <tarvo/cpumask.h>
#include <tarvo/gfp.h>
#include <tarvo/mmzone.h>
#include <tarvo/mutex.h>
#include <tarvo/pagemap.h>
#include <tarvo/percpu.h>
#include <tarvo/vmstat.h>
#include <tarvo/workqueue.h>

#include "lru_internal.h"

namespace tarvo {

namespace {

enum class lru_move { add, activate, deactivate_file };

struct lru_cpu_batches {
	folio_batch add_batch;
	folio_batch activate_batch;
	folio_batch deactivate_file_batch;
	work_item drain_work;
} __attribute__((aligned(64)));

lru_cpu_batches cpu_batches[NR_CPUS];

int lru_bypass_count; // while non-zero every queued folio is moved at once
unsigned int lru_drain_generation;
DEFINE_MUTEX(lru_drain_mutex);

lru_cpu_batches* local_batches() { return &cpu_batches[smp_processor_id()]; }

bool folio_evictable(const folio* f)
{
	address_space* m = folio_cache_mapping(f);
	if (m && mapping_test_flag(m, as_flag::unevictable))
		return false;
	return !folio_test_flag(f, PG_mlocked);
}

void move_add(lru_vector* v, folio* f)
{
	const bool was_unevictable = folio_test_clear_flag(f, PG_unevictable);
	if (folio_evictable(f)) {
		if (was_unevictable)
			count_vm_events(UNEVICTABLE_PGRESCUED, static_cast<long>(folio_nr_pages(f)));
	} else {
		folio_clear_flag(f, PG_active);
		folio_set_flag(f, PG_unevictable);
		f->head.lru.prev = nullptr; // the mlock count lives here while unevictable
		if (!was_unevictable)
			count_vm_events(UNEVICTABLE_PGCULLED, static_cast<long>(folio_nr_pages(f)));
	}
	lru_vector_add_folio(v, f);
}

void move_activate(lru_vector* v, folio* f)
{
	if (folio_test_flag(f, PG_active) || folio_test_flag(f, PG_unevictable))
		return;
	lru_vector_del_folio(v, f);
	folio_set_flag(f, PG_active);
	lru_vector_add_folio(v, f);
	count_vm_events(PGACTIVATE, static_cast<long>(folio_nr_pages(f)));
}

// Invalidation leftovers: to the inactive list, at the tail when clean so
// that reclaim finds them first.
void move_deactivate_file(lru_vector* v, folio* f)
{
	if (folio_test_flag(f, PG_unevictable) || folio_mapped(f))
		return;
	const bool active = folio_test_flag(f, PG_active);
	const long nr = static_cast<long>(folio_nr_pages(f));
	lru_vector_del_folio(v, f);
	folio_clear_flag(f, PG_active);
	folio_clear_flag(f, PG_referenced);
	if (folio_test_writeback(f) || folio_test_dirty(f)) {
		lru_vector_add_folio(v, f);
		folio_set_flag(f, PG_reclaim);
	} else {
		lru_vector_add_folio_tail(v, f);
		count_vm_events(PGROTATED, nr);
	}
	if (active)
		count_vm_events(PGDEACTIVATE, nr);
}

void folio_batch_apply_move(folio_batch* b, lru_move move)
{
	lru_vector* v = node_lru_vector();
	bool locked = false;
	unsigned long flags = 0;
	for (unsigned int k = 0; k < folio_batch_count(b); k++) {
		folio* f = b->folios[k];
		if (move != lru_move::add && !folio_test_clear_flag(f, PG_lru))
			continue; // isolated meanwhile
		if (!locked) {
			spin_lock_irqsave(&v->vector_lock, flags);
			locked = true;
		}
		if (move == lru_move::add)
			move_add(v, f);
		else if (move == lru_move::activate)
			move_activate(v, f);
		else
			move_deactivate_file(v, f);
		folio_set_flag(f, PG_lru);
	}
	if (locked)
		spin_unlock_irqrestore(&v->vector_lock, flags);
	folios_put_refs(b, nullptr);
}

void folio_batch_queue(folio_batch lru_cpu_batches::*batch, folio* f, lru_move move)
{
	folio_get(f);
	preempt_disable();
	folio_batch* b = &(local_batches()->*batch);
	if (!folio_batch_add(b, f) || folio_order(f) || READ_ONCE(lru_bypass_count))
		folio_batch_apply_move(b, move);
	preempt_enable();
}

bool cpu_needs_drain(unsigned int cpu)
{
	const lru_cpu_batches* c = &cpu_batches[cpu];
	return folio_batch_count(&c->add_batch) || folio_batch_count(&c->activate_batch) ||
	       folio_batch_count(&c->deactivate_file_batch);
}

void lru_batches_drain_work(work_item*) { lru_add_drain_local(); }

} // namespace

void folio_add_lru(folio* f)
{
	WARN_ON_ONCE(folio_test_flag(f, PG_lru));
	folio_batch_queue(&lru_cpu_batches::add_batch, f, lru_move::add);
}

void folio_activate_queue(folio* f)
{
	if (folio_test_flag(f, PG_active) || folio_test_flag(f, PG_unevictable))
		return;
	if (folio_test_flag(f, PG_lru))
		folio_batch_queue(&lru_cpu_batches::activate_batch, f, lru_move::activate);
}

void folio_deactivate_file_queue(folio* f)
{
	if (folio_test_flag(f, PG_unevictable))
		return;
	if (folio_test_flag(f, PG_lru))
		folio_batch_queue(&lru_cpu_batches::deactivate_file_batch, f, lru_move::deactivate_file);
}

void folio_mark_accessed(folio* f)
{
	if (!folio_test_flag(f, PG_referenced)) {
		folio_set_flag(f, PG_referenced);
		return;
	}
	if (folio_test_flag(f, PG_unevictable) || folio_test_flag(f, PG_active))
		return;
	if (folio_test_flag(f, PG_lru)) {
		folio_activate_queue(f);
	} else {
		// Still waiting in this CPU's add batch: mark it so that the add
		// links it on the active list.
		preempt_disable();
		folio_batch* b = &local_batches()->add_batch;
		for (int k = folio_batch_count(b) - 1; k >= 0; k--) {
			if (b->folios[k] == f) {
				folio_set_flag(f, PG_active);
				break;
			}
		}
		preempt_enable();
	}
	folio_clear_flag(f, PG_referenced);
}

void lru_batches_drain_cpu(unsigned int cpu)
{
	lru_cpu_batches* c = &cpu_batches[cpu];
	if (folio_batch_count(&c->add_batch))
		folio_batch_apply_move(&c->add_batch, lru_move::add);
	if (folio_batch_count(&c->deactivate_file_batch))
		folio_batch_apply_move(&c->deactivate_file_batch, lru_move::deactivate_file);
	if (folio_batch_count(&c->activate_batch))
		folio_batch_apply_move(&c->activate_batch, lru_move::activate);
}

void lru_add_drain_local()
{
	preempt_disable();
	lru_batches_drain_cpu(smp_processor_id());
	preempt_enable();
}

void lru_add_drain_all_cpus()
{
	if (!system_wq) {
		WARN_ON_ONCE(true);
		return;
	}
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	const unsigned int seen = __atomic_load_n(&lru_drain_generation, __ATOMIC_ACQUIRE);
	mutex_lock(&lru_drain_mutex);
	if (__atomic_load_n(&lru_drain_generation, __ATOMIC_RELAXED) != seen) {
		// A drain that started after our folios were queued covered them.
		mutex_unlock(&lru_drain_mutex);
		return;
	}
	__atomic_store_n(&lru_drain_generation, seen + 1, __ATOMIC_RELAXED);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	bool sent[NR_CPUS] = {};
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpumask_test_cpu(cpu, cpu_online_mask) || !cpu_needs_drain(cpu))
			continue;
		INIT_WORK(&cpu_batches[cpu].drain_work, lru_batches_drain_work);
		queue_work_on(static_cast<int>(cpu), system_wq, &cpu_batches[cpu].drain_work);
		sent[cpu] = true;
	}
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (sent[cpu])
			flush_work(&cpu_batches[cpu].drain_work);
	mutex_unlock(&lru_drain_mutex);
}

bool folio_take_off_lru(folio* f)
{
	if (!folio_test_clear_flag(f, PG_lru))
		return false;
	folio_get(f);
	unsigned long flags;
	spin_lock_irqsave(&node_lru_vector()->vector_lock, flags);
	lru_vector_del_folio(node_lru_vector(), f);
	spin_unlock_irqrestore(&node_lru_vector()->vector_lock, flags);
	return true;
}

void folio_put_back_on_lru(folio* f)
{
	folio_add_lru(f);
	folio_put(f);
}

// ---- Batches of references -------------------------------------------------------------------

void folios_put_refs(folio_batch* b, const unsigned int* refs)
{
	for (unsigned int k = 0; k < folio_batch_count(b); k++) {
		folio* f = b->folios[k];
		const int n = refs ? static_cast<int>(refs[k]) : 1;
		if (n > 1)
			page_ref_sub_return(&f->head, n - 1);
		folio_put(f); // the last reference unlinks the folio and frees it
	}
	folio_batch_reinit(b);
}

void __folio_batch_release(folio_batch* b)
{
	if (!b->drained) {
		lru_add_drain_local();
		b->drained = true;
	}
	folios_put_refs(b, nullptr);
}

void folio_batch_drop_values(folio_batch* b)
{
	unsigned int j = 0;
	for (unsigned int k = 0; k < folio_batch_count(b); k++)
		if (!xa_is_value(b->folios[k]))
			b->folios[j++] = b->folios[k];
	b->nr = static_cast<u8>(j);
}

} // namespace tarvo
