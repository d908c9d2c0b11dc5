// Bucket spinlock arrays.
#include <tarvo/bucket_locks.h>
#include <tarvo/errno.h>
#include <tarvo/minmax.h>
#include <tarvo/percpu.h>
#include <tarvo/slab.h>

namespace tarvo {

int __alloc_bucket_spinlocks(spinlock_t** locks, unsigned int* lock_mask, size_t max_size, unsigned int cpu_mult,
			     gfp_t gfp, const char* name, void* key)
{
	unsigned int size;
	if (cpu_mult) {
		unsigned int nr_pcpus = min(nr_cpu_ids, 64u);
		size = min_t<unsigned int>(static_cast<size_t>(nr_pcpus) * cpu_mult, max_size);
	} else {
		size = static_cast<unsigned int>(max_size);
	}
	spinlock_t* tlocks = nullptr;
	if (size) {
		tlocks = static_cast<spinlock_t*>(kmalloc_array(size, sizeof(spinlock_t), gfp));
		if (!tlocks)
			return -ENOMEM;
		for (unsigned int i = 0; i < size; i++)
			spin_lock_init(&tlocks[i]);
	}
	*locks = tlocks;
	*lock_mask = size - 1;
	return 0;
}

void free_bucket_spinlocks(spinlock_t* locks) { kfree(locks); }

} // namespace tarvo
