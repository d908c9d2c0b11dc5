// The interrupt bit matrix: a per-CPU bitmap allocator for a small numbered
// resource every CPU has its own copy of (on x86 the 256 interrupt vectors).
// It hands out bits lowest first, reserves room for interrupts that are not
// started yet, and keeps the bits of managed interrupts apart.
//
// It has no lock of its own: callers hold the vector lock with interrupts
// off, or run on the CPU concerned during bring-up and tear-down.
// Operations that speak of "this CPU" act on the calling CPU's row.
#pragma once

#include <tarvo/bitops.h>
#include <tarvo/cpumask.h>

namespace tarvo {

constexpr unsigned int IRQ_MATRIX_BITS_MAX = 256;

struct irq_matrix_row {
	unsigned int available; // bits this CPU can still hand out for unmanaged use
	unsigned int allocated; // managed and unmanaged
	unsigned int managed;	// bits reserved for managed interrupts
	unsigned int managed_allocated;
	bool initialized; // available computed once
	bool online;
	unsigned long managed_map[BITS_TO_LONGS(IRQ_MATRIX_BITS_MAX)];
	unsigned long alloc_map[BITS_TO_LONGS(IRQ_MATRIX_BITS_MAX)];
};

struct irq_matrix {
	unsigned int matrix_bits;
	unsigned int alloc_start; // first bit allocation may hand out
	unsigned int alloc_end;	  // first bit beyond the allocation range
	unsigned int alloc_size;
	unsigned int global_available; // sum of available over online rows
	unsigned int global_reserved;
	unsigned int system_bits_in_range;
	unsigned int total_allocated;
	unsigned int online_rows;
	irq_matrix_row rows[NR_CPUS];
	unsigned long system_map[BITS_TO_LONGS(IRQ_MATRIX_BITS_MAX)];
	unsigned long scratch_map[BITS_TO_LONGS(IRQ_MATRIX_BITS_MAX)];
};

// A zeroed matrix with every possible CPU's row offline; null when out of
// memory or the geometry is invalid (more than IRQ_MATRIX_BITS_MAX bits,
// an empty or out-of-range allocation range).
irq_matrix* irq_matrix_create(unsigned int matrix_bits, unsigned int alloc_start, unsigned int alloc_end);

void irq_matrix_cpu_online(irq_matrix* m);
void irq_matrix_cpu_offline(irq_matrix* m);
void irq_matrix_set_system_bit(irq_matrix* m, unsigned int bit, bool replace);
[[nodiscard]] int irq_matrix_reserve_managed(irq_matrix* m, const cpumask* mask);
void irq_matrix_unreserve_managed(irq_matrix* m, const cpumask* mask);
// Bit on the chosen CPU (stored through cpu), or -EINVAL / -ENOSPC.
[[nodiscard]] int irq_matrix_alloc_managed(irq_matrix* m, const cpumask* mask, unsigned int* cpu);
void irq_matrix_assign_bit(irq_matrix* m, unsigned int bit);
void irq_matrix_add_reservation(irq_matrix* m);
void irq_matrix_drop_reservation(irq_matrix* m);
[[nodiscard]] int irq_matrix_alloc_bit(irq_matrix* m, const cpumask* mask, bool reserved, unsigned int* cpu);
void irq_matrix_free_bit(irq_matrix* m, unsigned int cpu, unsigned int bit, bool managed);
unsigned int irq_matrix_available(irq_matrix* m, bool cpudown);
unsigned int irq_matrix_reserved(irq_matrix* m);
unsigned int irq_matrix_allocated(irq_matrix* m);

} // namespace tarvo
