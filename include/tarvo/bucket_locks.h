// Arrays of spinlocks for hash-table buckets: a table hashes a bucket to a
// lock with (hash & mask), trading contention for memory.
#pragma once

#include <tarvo/spinlock.h>

namespace tarvo {

// count locks, count = min(min(possible CPUs, 64) * cpu_mult, max_size),
// or max_size without a multiplier; mask = count - 1.
[[nodiscard]] int __alloc_bucket_spinlocks(spinlock_t** locks, unsigned int* lock_mask, size_t max_size,
					   unsigned int cpu_mult, gfp_t gfp, const char* name, void* key);
void free_bucket_spinlocks(spinlock_t* locks);

#define alloc_bucket_spinlocks(locks, lock_mask, max_size, cpu_mult, gfp) \
	::tarvo::__alloc_bucket_spinlocks(locks, lock_mask, max_size, cpu_mult, gfp, #locks, nullptr)

} // namespace tarvo
