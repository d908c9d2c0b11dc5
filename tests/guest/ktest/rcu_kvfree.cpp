// Freeing after a grace period in batches: slab objects from a cache of
// their own (which must be empty again for its destruction to pass without
// a warning), vmalloc objects through the head-less form, and objects that
// stay untouched until the grace period has ended.
#include <tarvo/jiffies.h>
#include <tarvo/kmem_cache.h>
#include <tarvo/printk.h>
#include <tarvo/rcupdate.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/slab.h>
#include <tarvo/vmalloc.h>

#include "ktest.h"

namespace tarvo {

namespace {

constexpr unsigned long ALIVE = 0x5afe5afe5afe5afeUL;
constexpr int SLAB_OBJECTS = 600; // more than one block of 507
constexpr int VMALLOC_OBJECTS = 3;

struct kv_obj {
	unsigned long magic;
	rcu_head rh;
};

} // namespace

KTEST(rcu_kvfree)
{
	kmem_cache* cache = kmem_cache_create("rcu_kvfree_test", sizeof(kv_obj), 0, SLAB_NO_MERGE, nullptr);
	KEXPECT(cache);
	if (!cache)
		return;
	static kv_obj* objs[SLAB_OBJECTS];
	int made = 0;
	for (int i = 0; i < SLAB_OBJECTS; i++) {
		objs[i] = static_cast<kv_obj*>(kmem_cache_alloc_noprof(cache, GFP_KERNEL));
		if (objs[i])
			made++;
	}
	KEXPECT(made == SLAB_OBJECTS);

	// The first object finds no block page cached: it takes the linked
	// fallback and asks for the cache to be filled, which the worker does
	// once this thread sleeps.
	objs[0]->magic = ALIVE;
	kvfree_call_rcu(&objs[0]->rh, objs[0]);
	schedule_timeout_uninterruptible(2);

	// Readers may still hold these: nothing is freed inside a section.
	rcu_read_lock();
	for (int i = 1; i < made; i++) {
		objs[i]->magic = ALIVE;
		kvfree_call_rcu(&objs[i]->rh, objs[i]);
	}
	int intact = 0;
	for (int i = 0; i < made; i++)
		intact += objs[i]->magic == ALIVE;
	rcu_read_unlock();
	KEXPECT(intact == made);

	for (int i = 0; i < VMALLOC_OBJECTS; i++) {
		void* v = vmalloc_noprof(3 * 4096);
		KEXPECT(v);
		kvfree_call_rcu(nullptr, v);
	}

	unsigned long j0 = jiffies;
	kvfree_rcu_barrier();
	unsigned long took = jiffies - j0;
	// A full block starts its batch at once, not after the five-second monitor.
	KEXPECT(took < 5 * HZ);
	kmem_cache_destroy(cache); // warns if any object was not freed
	printk("rcu kvfree: %d slab objects, %d vmalloc objects freed in %lu jiffies\n", made, VMALLOC_OBJECTS, took);
}

} // namespace tarvo
