// The per-CPU allocator's start-up and allocation interface (the kernel
// side of <tarvo/percpu.h>): the first chunk built from boot memory holds
// the static per-CPU data, an optional reserved area and the first dynamic
// area; allocations return handles that, added to a CPU's per-CPU offset,
// address that CPU's copy.
#pragma once

#include <tarvo/percpu.h>
#include <tarvo/types.h>

namespace tarvo {

constexpr size_t PCPU_MIN_ALLOC_SIZE = 4;
constexpr size_t PCPU_MIN_UNIT_SIZE = 32 << 10;
constexpr size_t PERCPU_DYNAMIC_EARLY_SIZE = 20 << 10;
constexpr unsigned int PCPU_NO_CPU = NR_CPUS; // a unit without CPU

struct pcpu_group_info {
	int nr_units;
	unsigned long base_offset; // from the first chunk's base
	unsigned int* cpu_map; // CPU of each unit, or PCPU_NO_CPU
};

struct percpu_layout {
	size_t static_size;
	size_t reserved_size;
	size_t dyn_size;
	size_t unit_size;
	size_t atom_bytes;
	size_t alloc_bytes;
	int nr_groups;
	pcpu_group_info groups[NR_CPUS];
	unsigned int cpu_map_storage[2 * NR_CPUS];
};

// Whether two CPUs are local to each other (none: all are).
using pcpu_distance_fn = bool (*)(unsigned int a, unsigned int b);

// Lays out units and groups for the possible CPUs; `static_size` bytes of
// link-time data come first in every unit. 0 or a negative error.
[[nodiscard]] int percpu_layout_build(percpu_layout* lo, size_t static_size, size_t reserved_size, size_t dyn_size,
				      size_t atom_size, pcpu_distance_fn distance);
void percpu_layout_dump(const char* lvl, const percpu_layout* lo);

// Sets up the first (and reserved) chunk over memory at `base` laid out as
// `lo`; `static_start` is the address the static per-CPU data is linked at
// (its handles). Stops the system on an inconsistent layout.
void pcpu_setup_first_chunk(const percpu_layout* lo, void* base, unsigned long static_start);

// Builds the first chunk from boot memory (above 16 MiB), copies the static
// image `static_image` of `static_size` bytes into every CPU's unit; 0 or
// a negative error. Afterwards CPU n's per-CPU offset is percpu_cpu_offset(n).
[[nodiscard]] int percpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
					   pcpu_distance_fn distance, const void* static_image, size_t static_size,
					   unsigned long static_start);

// Builds the page tables down to the entry that will map `addr`, from boot
// memory (the architecture's).
using pcpu_populate_pte_fn = void (*)(unsigned long addr);

// Builds the first chunk from single boot-memory pages (above 16 MiB)
// mapped into an early area of the vmalloc window, and copies the static
// image into every CPU's unit; 0 or -ENOMEM.
[[nodiscard]] int pcpu_page_first_chunk(size_t reserved_size, pcpu_populate_pte_fn populate_pte,
					const void* static_image, size_t static_size, unsigned long static_start);

// The value for __per_cpu_offset[cpu] once the first chunk exists.
unsigned long percpu_cpu_offset(unsigned int cpu);

// A zeroed area of `size` bytes in every possible CPU's unit; NULL on failure.
// Blocking requests may create and back chunks; atomic ones only take space
// in pages already backed.
[[nodiscard]] void __percpu* pcpu_alloc_noprof(size_t size, size_t align, bool reserved, gfp_t gfp);

// Whether `addr` lies in some CPU's static per-CPU data; `canonical` (may be
// NULL) receives the same datum's address in CPU 0's copy.
bool percpu_is_kernel_addr(unsigned long addr, unsigned long* canonical);
// The physical address behind any CPU's per-CPU address.
phys_addr_t percpu_ptr_to_phys(const void* addr);
// Backed pages of all chunks, over all units.
unsigned long percpu_pages_in_use();

// The balance work: destroys surplus empty chunks, reclaims the free pages
// of chunks set aside, and keeps a few empty backed pages for atomic
// requests. Queued by the allocator once start-up is far enough along;
// with no workqueue yet, the next blocking allocation runs it.
void pcpu_balance_workfn();

// How the first chunk is built ("percpu_alloc=").
enum class percpu_fc_kind { automatic = 0, embed = 1, page = 2 };
extern percpu_fc_kind pcpu_chosen_fc;

extern void* pcpu_base_addr;
extern unsigned long pcpu_unit_offsets[NR_CPUS];
extern size_t pcpu_unit_size;

} // namespace tarvo
