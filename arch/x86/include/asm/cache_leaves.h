// The processor's cache leaves in the deterministic cache-parameter layout:
// read from CPUID leaf 4 (Intel and most others) or 0x8000001d (AMD with
// topology extensions, Hygon), or made up from the older AMD size leaves.
#pragma once

#include <asm/cpufeature.h>
#include <tarvo/types.h>

namespace tarvo {

struct cache_leaf;

struct cpuid4_regs {
	u32 eax, ebx, ecx;
	u64 size; // bytes
};

// Subleaves until the first of type 0, of the leaf this vendor uses.
u32 cache_leaf_count(const x86_cpu_info* c);
// How many leaves `c` describes (its vendor's way of counting).
u32 cache_leaves_of(const x86_cpu_info* c, u32 cores_per_package);
// Leaf `index` of `c` in the leaf-4 layout: 0, or -EIO for a leaf of type 0.
int cpuid4_lookup(const x86_cpu_info* c, u32 index, u32 cores_per_package, cpuid4_regs* regs);
// A leaf record from the registers; `apicid` gives its instance id.
void cache_leaf_from_regs(const cpuid4_regs* regs, u32 apicid, cache_leaf* leaf);
// CPUs sharing a leaf: the field of the registers, plus one.
u32 cpuid4_threads_sharing(const cpuid4_regs* regs);

} // namespace tarvo
