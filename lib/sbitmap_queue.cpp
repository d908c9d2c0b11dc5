// Scalable bitmap queues: a bitmap whose allocators sleep on eight wait
// queues while it is full, woken in batches as bits are freed.
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/minmax.h>
#include <tarvo/sbitmap.h>
#include <tarvo/seq_buf.h>
#include <tarvo/slab.h>

#include "sbitmap_internal.h"

namespace tarvo {

namespace {

constexpr unsigned int SBQ_WAKE_BATCH = 8;

unsigned int wake_batch_for(unsigned int depth)
{
	return clamp(depth / SBQ_WAKE_BATCH, 1u, SBQ_WAKE_BATCH);
}

// Wake-batch from the smaller of depth and the shallowest limit in use.
void update_wake_batch(sbitmap_queue* sbq, unsigned int depth)
{
	unsigned int batch = wake_batch_for(min(depth, sbq->min_shallow_depth));
	if (READ_ONCE(sbq->wake_batch) != batch)
		WRITE_ONCE(sbq->wake_batch, batch);
}

int next_wake_index(int index) { return (index + 1) % SBQ_WAIT_QUEUES; }

// Wakes up to nr exclusive waiters, spread over the queues from wake_index.
void wake_batch_of(sbitmap_queue* sbq, int nr)
{
	int start = __atomic_load_n(&sbq->wake_index, __ATOMIC_RELAXED);
	int index = start;
	int woken = 0;
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
		sbq_ws* ws = &sbq->ws[index];
		index = next_wake_index(index);
		if (waitqueue_active(&ws->wait)) {
			woken += __wake_up(&ws->wait, TASK_NORMAL, nr - woken, nullptr);
			if (woken >= nr)
				break;
		}
	}
	if (index != start)
		__atomic_store_n(&sbq->wake_index, index, __ATOMIC_RELAXED);
}

void hint_after_free(sbitmap_queue* sbq, unsigned int nr, unsigned int cpu)
{
	if (likely(!sbq->sb.round_robin && nr < sbq->sb.depth))
		WRITE_ONCE(*per_cpu_ptr(sbq->sb.alloc_hint, cpu), nr);
}

} // namespace

int sbitmap_queue_init_node(sbitmap_queue* sbq, unsigned int depth, int shift, bool round_robin, gfp_t flags,
			    int node)
{
	int ret = sbitmap_init_node(&sbq->sb, depth, shift, flags, node, round_robin, true);
	if (ret)
		return ret;
	sbq->min_shallow_depth = ~0u;
	sbq->wake_batch = wake_batch_for(depth);
	sbq->wake_index = 0;
	sbq->ws_active = 0;
	sbq->completion_cnt = 0;
	sbq->wakeup_cnt = 0;
	sbq->ws = static_cast<sbq_ws*>(kcalloc(SBQ_WAIT_QUEUES, sizeof(sbq_ws), flags));
	if (!sbq->ws) {
		sbitmap_free(&sbq->sb);
		return -ENOMEM;
	}
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++)
		init_waitqueue_head(&sbq->ws[i].wait);
	return 0;
}

void sbitmap_queue_free(sbitmap_queue* sbq)
{
	kfree(sbq->ws);
	sbq->ws = nullptr;
	sbitmap_free(&sbq->sb);
}

void sbitmap_queue_recalculate_wake_batch(sbitmap_queue* sbq, unsigned int users)
{
	unsigned int depth = sbq->sb.depth;
	if (!users)
		users = 1;
	unsigned int batch = clamp((depth + users - 1) / users / SBQ_WAKE_BATCH, 1u, SBQ_WAKE_BATCH);
	WRITE_ONCE(sbq->wake_batch, batch);
}

void sbitmap_queue_resize(sbitmap_queue* sbq, unsigned int depth)
{
	update_wake_batch(sbq, depth);
	sbitmap_resize(&sbq->sb, depth);
}

void sbitmap_queue_min_shallow_depth(sbitmap_queue* sbq, unsigned int min_shallow_depth)
{
	sbq->min_shallow_depth = min_shallow_depth;
	update_wake_batch(sbq, sbq->sb.depth);
}

int __sbitmap_queue_get(sbitmap_queue* sbq) { return sbitmap_get(&sbq->sb); }

int sbitmap_queue_get_shallow(sbitmap_queue* sbq, unsigned int shallow_depth)
{
	WARN_ON_ONCE(shallow_depth < sbq->min_shallow_depth);
	return sbitmap_get_shallow(&sbq->sb, shallow_depth);
}

unsigned long sbitmap_queue_take_run(sbitmap_queue* sbq, int nr_tags, unsigned int* offset)
{
	sbitmap* sb = &sbq->sb;
	if (unlikely(sb->round_robin) || !sb->map_nr || nr_tags <= 0)
		return 0;
	preempt_disable();
	unsigned int depth = sb->depth;
	unsigned int hint = sb_update_hint_before(sb, depth);
	unsigned int index = hint >> sb->shift;
	unsigned long ret = 0;
	for (unsigned int i = 0; i < sb->map_nr && !ret; i++, index = (index + 1) % sb->map_nr) {
		sbitmap_cell* map = &sb->map[index];
		unsigned int map_depth = __map_depth(sb, index);
		(void)sb_deferred_clear(map, map_depth, 0, false);
		unsigned long word = __atomic_load_n(&map->word, __ATOMIC_RELAXED);
		if (word == sb_bits_below(map_depth - 1))
			continue;
		unsigned long free = ~word & sb_bits_below(map_depth);
		if (!free)
			continue;
		unsigned int nr = __builtin_ctzl(free);
		if (nr + static_cast<unsigned int>(nr_tags) > map_depth)
			continue;
		unsigned long mask = sb_bits_below(static_cast<unsigned int>(nr_tags)) << nr;
		unsigned long val = __atomic_load_n(&map->word, __ATOMIC_RELAXED);
		while (!__atomic_compare_exchange_n(&map->word, &val, val | mask, false, __ATOMIC_ACQUIRE,
						    __ATOMIC_RELAXED)) {
		}
		unsigned long got = (val ^ mask) & mask;
		if (got) {
			*offset = nr + (index << sb->shift);
			sb_update_hint_after(sb, depth, hint, static_cast<int>(*offset) + nr_tags - 1);
			ret = got >> nr;
		}
	}
	preempt_enable();
	return ret;
}

void sbitmap_queue_wake_up(sbitmap_queue* sbq, int nr)
{
	if (!__atomic_load_n(&sbq->ws_active, __ATOMIC_SEQ_CST))
		return;
	unsigned int wake_batch = READ_ONCE(sbq->wake_batch);
	__atomic_fetch_add(&sbq->completion_cnt, static_cast<unsigned int>(nr), __ATOMIC_SEQ_CST);
	unsigned int wakeups = __atomic_load_n(&sbq->wakeup_cnt, __ATOMIC_SEQ_CST);
	do {
		if (__atomic_load_n(&sbq->completion_cnt, __ATOMIC_SEQ_CST) - wakeups < wake_batch)
			return;
	} while (!__atomic_compare_exchange_n(&sbq->wakeup_cnt, &wakeups, wakeups + wake_batch, false,
					      __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
	wake_batch_of(sbq, static_cast<int>(wake_batch));
}

void sbitmap_queue_clear(sbitmap_queue* sbq, unsigned int nr, unsigned int cpu)
{
	// The user's writes to the tagged object come before the tag can be
	// taken again; the free before the check for sleepers.
	smp_mb();
	sbitmap_deferred_clear_bit(&sbq->sb, nr);
	smp_mb();
	sbitmap_queue_wake_up(sbq, 1);
	hint_after_free(sbq, nr, cpu);
}

void sbitmap_queue_free_many(sbitmap_queue* sbq, int offset, const int* tags, int nr_tags)
{
	sbitmap* sb = &sbq->sb;
	unsigned long* addr = nullptr;
	unsigned long mask = 0;
	smp_mb();
	for (int i = 0; i < nr_tags; i++) {
		unsigned int tag = static_cast<unsigned int>(tags[i] - offset);
		unsigned long* this_addr = &sb->map[tag >> sb->shift].word;
		if (addr && addr != this_addr) {
			__atomic_fetch_and(addr, ~mask, __ATOMIC_RELEASE);
			mask = 0;
		}
		addr = this_addr;
		mask |= 1UL << (tag & ((1u << sb->shift) - 1));
	}
	if (mask)
		__atomic_fetch_and(addr, ~mask, __ATOMIC_RELEASE);
	smp_mb();
	sbitmap_queue_wake_up(sbq, nr_tags);
	if (nr_tags > 0) {
		preempt_disable();
		hint_after_free(sbq, static_cast<unsigned int>(tags[nr_tags - 1] - offset), smp_processor_id());
		preempt_enable();
	}
}

void sbitmap_queue_wake_all(sbitmap_queue* sbq)
{
	smp_mb();
	int index = __atomic_load_n(&sbq->wake_index, __ATOMIC_RELAXED);
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
		sbq_ws* ws = &sbq->ws[index];
		if (waitqueue_active(&ws->wait))
			wake_up(&ws->wait);
		index = next_wake_index(index);
	}
}

namespace {

void register_waiter(sbitmap_queue* sbq, sbq_waiter* sbq_wait)
{
	if (!sbq_wait->sbq) {
		__atomic_fetch_add(&sbq->ws_active, 1, __ATOMIC_SEQ_CST);
		sbq_wait->sbq = sbq;
	}
}

void unregister_waiter(sbq_waiter* sbq_wait)
{
	if (sbq_wait->sbq) {
		__atomic_fetch_sub(&sbq_wait->sbq->ws_active, 1, __ATOMIC_SEQ_CST);
		sbq_wait->sbq = nullptr;
	}
}

} // namespace

void sbitmap_add_wait_queue(sbitmap_queue* sbq, sbq_ws* ws, sbq_waiter* sbq_wait)
{
	register_waiter(sbq, sbq_wait);
	sbq_wait->ws = ws;
	add_wait_queue(&ws->wait, &sbq_wait->wait);
}

void sbitmap_del_wait_queue(sbq_waiter* sbq_wait)
{
	if (sbq_wait->ws)
		remove_wait_queue(&sbq_wait->ws->wait, &sbq_wait->wait);
	sbq_wait->ws = nullptr;
	unregister_waiter(sbq_wait);
}

void sbitmap_prepare_to_wait(sbitmap_queue* sbq, sbq_ws* ws, sbq_waiter* sbq_wait, unsigned int state)
{
	register_waiter(sbq, sbq_wait);
	(void)prepare_to_wait_exclusive(&ws->wait, &sbq_wait->wait, state);
}

void sbitmap_finish_wait(sbitmap_queue* sbq, sbq_ws* ws, sbq_waiter* sbq_wait)
{
	finish_wait(&ws->wait, &sbq_wait->wait);
	unregister_waiter(sbq_wait);
}

void sbitmap_queue_show(sbitmap_queue* sbq, seq_buf* m)
{
	sbitmap_show(&sbq->sb, m);
	seq_buf_puts(m, "alloc_hint={");
	bool first = true;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		if (!first)
			seq_buf_puts(m, ", ");
		first = false;
		seq_buf_printf(m, "%u", *per_cpu_ptr(sbq->sb.alloc_hint, cpu));
	}
	seq_buf_puts(m, "}\n");
	seq_buf_printf(m, "wake_batch=%u\n", sbq->wake_batch);
	seq_buf_printf(m, "wake_index=%d\n", __atomic_load_n(&sbq->wake_index, __ATOMIC_RELAXED));
	seq_buf_printf(m, "ws_active=%d\n", __atomic_load_n(&sbq->ws_active, __ATOMIC_RELAXED));
	seq_buf_puts(m, "ws={\n");
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++)
		seq_buf_printf(m, "\t{.wait=%s},\n", waitqueue_active(&sbq->ws[i].wait) ? "active" : "inactive");
	seq_buf_puts(m, "}\n");
	seq_buf_printf(m, "round_robin=%d\n", sbq->sb.round_robin);
	seq_buf_printf(m, "min_shallow_depth=%u\n", sbq->min_shallow_depth);
}

} // namespace tarvo
