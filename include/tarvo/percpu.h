// Per-CPU data: one copy of an object for every possible CPU.
//
// An allocation returns the address of CPU 0's copy, used as a handle only;
// CPU n's copy sits __per_cpu_offset[n] bytes away, the same offset for every
// allocation. The per-CPU allocator of the image lays its units out that way
// (and sets the offsets at start-up); the host platform layer does the same
// with an address-space reservation per test binary.
//
// Possible CPUs are numbered 0 .. nr_cpu_ids - 1.
#pragma once

#include <tarvo/compiler.h>
#include <tarvo/gfp_types.h>
#include <tarvo/preempt.h>
#include <tarvo/smp.h>

// Marks a per-CPU handle: never dereferenced directly.
#define __percpu

namespace tarvo {

constexpr unsigned int NR_CPUS = 512;

extern unsigned int nr_cpu_ids;
extern unsigned long __per_cpu_offset[NR_CPUS];

// Zeroed copies on every possible CPU; NULL when out of memory.
[[nodiscard]] void* __alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
void free_percpu(void __percpu* ptr);

#define alloc_percpu_gfp(type, gfp) \
	static_cast<type*>(::tarvo::__alloc_percpu_gfp(sizeof(type), alignof(type), gfp))
#define alloc_percpu(type) alloc_percpu_gfp(type, ::tarvo::GFP_KERNEL)

template <typename T>
__always_inline T* per_cpu_ptr(T __percpu* ptr, unsigned int cpu)
{
	return reinterpret_cast<T*>(reinterpret_cast<unsigned long>(ptr) + __per_cpu_offset[cpu]);
}

// The running CPU's copy; the caller keeps preemption off while using it.
template <typename T>
__always_inline T* this_cpu_ptr(T __percpu* ptr)
{
	return per_cpu_ptr(ptr, smp_processor_id());
}

// One read-modify-write of this CPU's copy that neither preemption nor an
// interrupt on the same CPU can tear. Other CPUs only read the copy, and
// only once its owner has stopped writing (after a grace period, say).
template <typename T, typename V>
__always_inline void this_cpu_add(T __percpu* ptr, V v)
{
	preempt_disable();
	__atomic_fetch_add(this_cpu_ptr(ptr), static_cast<T>(v), __ATOMIC_RELAXED);
	preempt_enable();
}

template <typename T, typename V>
__always_inline void this_cpu_sub(T __percpu* ptr, V v)
{
	preempt_disable();
	__atomic_fetch_sub(this_cpu_ptr(ptr), static_cast<T>(v), __ATOMIC_RELAXED);
	preempt_enable();
}

template <typename T>
__always_inline T this_cpu_read(T __percpu* ptr)
{
	preempt_disable();
	T v = __atomic_load_n(this_cpu_ptr(ptr), __ATOMIC_RELAXED);
	preempt_enable();
	return v;
}

#define for_each_possible_cpu(cpu) for ((cpu) = 0; (cpu) < ::tarvo::nr_cpu_ids; (cpu)++)

} // namespace tarvo
