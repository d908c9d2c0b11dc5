// Object pools: pre-allocated fixed-size objects spread over per-CPU rings,
// taken and returned without locks from any context.
//
// Each possible CPU has one slot: head, tail and last indexes (free-running,
// reduced with mask), a ring of capacity object pointers, then that CPU's
// share of the objects. Lifetime: the pool holds one reference per object
// plus its own; objpool_fini() takes back what is in the rings and drops
// its own, and the pool is freed by whichever drop comes last.
#pragma once

#include <tarvo/atomic.h>
#include <tarvo/cpumask.h>
#include <tarvo/irqflags.h>

namespace tarvo {

struct objpool_slot {
	u32 head; // next entry to take
	u32 tail; // next entry to fill
	u32 last; // entries before this are published
	u32 mask; // capacity - 1
	void* entries[];
};

struct objpool_head;
using objpool_init_obj_cb = int (*)(void* obj, void* context);
using objpool_fini_cb = int (*)(objpool_head* head, void* context);

struct objpool_head {
	int obj_size;         // rounded up to a multiple of 8
	int nr_objs;
	int nr_possible_cpus;
	int capacity;         // ring entries per slot, a power of two
	gfp_t gfp;            // without __GFP_ZERO
	atomic_t ref;         // objects + 1
	objpool_slot** cpu_slots;
	objpool_fini_cb release;
	void* context;
};

constexpr int OBJPOOL_NR_OBJECT_MAX = 1 << 24;
constexpr int OBJPOOL_OBJECT_SIZE_MAX = 1 << 16;

[[nodiscard]] int objpool_init(objpool_head* pool, int nr_objs, int object_size, gfp_t gfp, void* context,
			       objpool_init_obj_cb objinit, objpool_fini_cb release);
int objpool_drop(void* obj, objpool_head* pool);
void objpool_fini(objpool_head* pool);
void objpool_free(objpool_head* pool);

// Takes an object from a CPU's slot, or NULL when it is empty.
inline void* __objpool_try_get_slot(objpool_head* pool, unsigned int cpu)
{
	objpool_slot* slot = pool->cpu_slots[cpu];
	u32 head = smp_load_acquire(&slot->head);
	while (head != READ_ONCE(slot->last)) {
		// A head read long ago may be stale: more than the pool's
		// objects lie between it and last.
		if (READ_ONCE(slot->last) - head - 1 >= static_cast<u32>(pool->nr_objs)) {
			head = READ_ONCE(slot->head);
			continue;
		}
		void* obj = READ_ONCE(slot->entries[head & slot->mask]);
		if (__atomic_compare_exchange_n(&slot->head, &head, head + 1, false, __ATOMIC_RELEASE,
						__ATOMIC_ACQUIRE))
			return obj;
	}
	return nullptr;
}

// An object from this CPU's slot, else from the next CPUs in turn.
inline void* objpool_pop(objpool_head* pool)
{
	unsigned long flags;
	local_irq_save(flags);
	unsigned int cpu = raw_smp_processor_id();
	void* obj = nullptr;
	for (int i = 0; i < pool->nr_possible_cpus; i++) {
		obj = __objpool_try_get_slot(pool, cpu);
		if (obj)
			break;
		cpu = cpumask_next_wrap(static_cast<int>(cpu), cpu_possible_mask, -1, true);
	}
	local_irq_restore(flags);
	return obj;
}

// Returns an object at this CPU's tail; the ring always has room, since
// its capacity is at least the pool's object count.
inline int objpool_push(void* obj, objpool_head* pool)
{
	unsigned long flags;
	local_irq_save(flags);
	objpool_slot* slot = pool->cpu_slots[raw_smp_processor_id()];
	u32 tail = READ_ONCE(slot->tail);
	while (!__atomic_compare_exchange_n(&slot->tail, &tail, tail + 1, false, __ATOMIC_ACQUIRE,
					    __ATOMIC_RELAXED))
		;
	WRITE_ONCE(slot->entries[tail & slot->mask], obj);
	// Published for takers only now.
	smp_store_release(&slot->last, tail + 1);
	local_irq_restore(flags);
	return 0;
}

// A new array of a's entries, then b's, then NULL; NULL on failure.
[[nodiscard]] void** __memcat_p(void** a, void** b);

} // namespace tarvo
