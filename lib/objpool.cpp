// Object pool set-up and tear-down, and pointer-array concatenation.
#include <tarvo/errno.h>
#include <tarvo/log2.h>
#include <tarvo/objpool.h>
#include <tarvo/slab.h>

namespace tarvo {

namespace {

// Allocates and fills every possible CPU's slot.
int init_percpu_slots(objpool_head* pool, int nr_objs, void* context, objpool_init_obj_cb objinit)
{
	int nr_cpus = pool->nr_possible_cpus;
	int index = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		int share = nr_objs / nr_cpus + (index < nr_objs % nr_cpus ? 1 : 0);
		index++;
		size_t size = sizeof(objpool_slot) + sizeof(void*) * static_cast<size_t>(pool->capacity) +
			      static_cast<size_t>(pool->obj_size) * static_cast<size_t>(share);
		auto* slot = static_cast<objpool_slot*>(kzalloc(size, pool->gfp));
		if (!slot)
			return -ENOMEM;
		pool->cpu_slots[cpu] = slot;
		slot->mask = static_cast<u32>(pool->capacity - 1);
		char* objs = reinterpret_cast<char*>(&slot->entries[pool->capacity]);
		for (int i = 0; i < share; i++) {
			void* obj = objs + static_cast<size_t>(i) * static_cast<size_t>(pool->obj_size);
			if (objinit) {
				int rc = objinit(obj, context);
				if (rc)
					return rc;
			}
			slot->entries[slot->tail & slot->mask] = obj;
			slot->tail++;
			slot->last = slot->tail;
			pool->nr_objs++;
		}
	}
	return 0;
}

void free_slots(objpool_head* pool)
{
	if (!pool->cpu_slots)
		return;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		kfree(pool->cpu_slots[cpu]);
	kfree(pool->cpu_slots);
	pool->cpu_slots = nullptr;
}

} // namespace

int objpool_init(objpool_head* pool, int nr_objs, int object_size, gfp_t gfp, void* context,
		 objpool_init_obj_cb objinit, objpool_fini_cb release)
{
	if (nr_objs <= 0 || nr_objs > OBJPOOL_NR_OBJECT_MAX || object_size <= 0 ||
	    object_size > OBJPOOL_OBJECT_SIZE_MAX)
		return -EINVAL;
	object_size = (object_size + 7) & ~7;
	unsigned long capacity = roundup_pow_of_two(static_cast<unsigned long>(nr_objs));
	if (!capacity || capacity > 0x7fffffffUL)
		return -EINVAL;

	*pool = objpool_head{};
	pool->nr_possible_cpus = static_cast<int>(num_possible_cpus());
	pool->obj_size = object_size;
	pool->capacity = static_cast<int>(capacity);
	pool->gfp = gfp & ~__GFP_ZERO;
	pool->context = context;
	pool->release = release;
	pool->cpu_slots = static_cast<objpool_slot**>(kcalloc(nr_cpu_ids, sizeof(objpool_slot*), pool->gfp));
	if (!pool->cpu_slots)
		return -ENOMEM;

	// nr_objs is counted up again as the objects are placed.
	int rc = init_percpu_slots(pool, nr_objs, context, objinit);
	if (rc) {
		free_slots(pool);
		return rc;
	}
	atomic_set(&pool->ref, pool->nr_objs + 1);
	return 0;
}

void objpool_free(objpool_head* pool)
{
	if (!pool->cpu_slots)
		return;
	free_slots(pool);
	if (pool->release)
		pool->release(pool, pool->context);
}

int objpool_drop(void* obj, objpool_head* pool)
{
	if (!obj || !pool)
		return -EINVAL;
	if (atomic_dec_and_test(&pool->ref)) {
		objpool_free(pool);
		return 0;
	}
	return -EAGAIN;
}

void objpool_fini(objpool_head* pool)
{
	int count = 1; // the pool's own reference
	for (;;) {
		void* obj = objpool_pop(pool);
		if (!obj)
			break;
		count++;
	}
	if (atomic_sub_return(count, &pool->ref) == 0)
		objpool_free(pool);
}

void** __memcat_p(void** a, void** b)
{
	size_t na = 0, nb = 0;
	while (a[na])
		na++;
	while (b[nb])
		nb++;
	auto** out = static_cast<void**>(kmalloc_array(na + nb + 1, sizeof(void*), GFP_KERNEL));
	if (!out)
		return nullptr;
	for (size_t i = 0; i < na; i++)
		out[i] = a[i];
	for (size_t i = 0; i < nb; i++)
		out[na + i] = b[i];
	out[na + nb] = nullptr;
	return out;
}

} // namespace tarvo
