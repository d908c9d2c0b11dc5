// The interrupt bit matrix (<tarvo/irq_matrix.h>): per-CPU rows of bits,
// handed out lowest first; unmanaged allocations go to the CPU with the
// most room, managed ones to the CPU with the fewest managed allocations.
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/irq_matrix.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>

namespace tarvo {

irq_matrix* irq_matrix_create(unsigned int matrix_bits, unsigned int alloc_start, unsigned int alloc_end)
{
	if (matrix_bits > IRQ_MATRIX_BITS_MAX || alloc_start >= alloc_end || alloc_end > matrix_bits)
		return nullptr;
	auto* m = static_cast<irq_matrix*>(kzalloc(sizeof(irq_matrix), GFP_KERNEL));
	if (!m)
		return nullptr;
	m->matrix_bits = matrix_bits;
	m->alloc_start = alloc_start;
	m->alloc_end = alloc_end;
	m->alloc_size = alloc_end - alloc_start;
	return m;
}

static irq_matrix_row* this_row(irq_matrix* m) { return &m->rows[smp_processor_id()]; }

void irq_matrix_cpu_online(irq_matrix* m)
{
	irq_matrix_row* row = this_row(m);
	BUG_ON(row->online);
	if (!row->initialized) {
		row->available = m->alloc_size - (row->managed + m->system_bits_in_range);
		row->initialized = true;
	}
	m->global_available += row->available;
	row->online = true;
	m->online_rows++;
}

void irq_matrix_cpu_offline(irq_matrix* m)
{
	irq_matrix_row* row = this_row(m);
	m->global_available -= row->available;
	row->online = false;
	m->online_rows--;
}

// The first bit free of allocations, managed reservations and system use
// inside the allocation range, or alloc_end.
static unsigned int find_free(irq_matrix* m, const irq_matrix_row* row)
{
	unsigned int n = m->matrix_bits;
	bitmap_or(m->scratch_map, row->managed_map, m->system_map, n);
	bitmap_or(m->scratch_map, m->scratch_map, row->alloc_map, n);
	unsigned long bit = find_next_zero_bit(m->scratch_map, m->alloc_end, m->alloc_start);
	return static_cast<unsigned int>(bit);
}

// The lowest bit reserved for managed use and not allocated, or alloc_end.
static unsigned int lowest_unused_managed(const irq_matrix* m, const irq_matrix_row* row)
{
	unsigned long bit;
	for (bit = find_next_bit(row->managed_map, m->alloc_end, 0); bit < m->alloc_end;
	     bit = find_next_bit(row->managed_map, m->alloc_end, bit + 1))
		if (!test_bit(bit, row->alloc_map))
			break;
	return static_cast<unsigned int>(bit);
}

void irq_matrix_set_system_bit(irq_matrix* m, unsigned int bit, bool replace)
{
	irq_matrix_row* row = this_row(m);
	BUG_ON(bit >= m->matrix_bits);
	BUG_ON(m->online_rows > 1 || (m->online_rows && !replace));
	set_bit(bit, m->system_map);
	if (replace) {
		BUG_ON(!test_and_clear_bit(bit, row->alloc_map));
		row->allocated--;
		m->total_allocated--;
	}
	if (bit >= m->alloc_start && bit < m->alloc_end)
		m->system_bits_in_range++;
}

void irq_matrix_unreserve_managed(irq_matrix* m, const cpumask* mask)
{
	unsigned int cpu;
	for_each_cpu(cpu, mask) {
		irq_matrix_row* row = &m->rows[cpu];
		if (WARN_ON_ONCE(!row->managed))
			continue;
		unsigned int bit = lowest_unused_managed(m, row);
		if (WARN_ON_ONCE(bit >= m->alloc_end))
			continue;
		clear_bit(bit, row->managed_map);
		row->managed--;
		if (row->online) {
			row->available++;
			m->global_available++;
		}
	}
}

int irq_matrix_reserve_managed(irq_matrix* m, const cpumask* mask)
{
	unsigned int cpu;
	for_each_cpu(cpu, mask) {
		irq_matrix_row* row = &m->rows[cpu];
		unsigned int bit = find_free(m, row);
		if (bit >= m->alloc_end) {
			// Undo the CPUs of the mask before this one.
			cpumask done;
			cpumask_clear(&done);
			for (unsigned int c = cpumask_first(mask); c < cpu; c = cpumask_next(static_cast<int>(c), mask))
				cpumask_set_cpu(c, &done);
			irq_matrix_unreserve_managed(m, &done);
			return -ENOSPC;
		}
		set_bit(bit, row->managed_map);
		row->managed++;
		if (row->online) {
			row->available--;
			m->global_available--;
		}
	}
	return 0;
}

int irq_matrix_alloc_managed(irq_matrix* m, const cpumask* mask, unsigned int* mapped_cpu)
{
	if (cpumask_empty(mask))
		return -EINVAL;
	unsigned int best = nr_cpu_ids;
	unsigned int fewest = ~0U;
	unsigned int cpu;
	for_each_cpu(cpu, mask) {
		const irq_matrix_row* row = &m->rows[cpu];
		if (!row->online || row->managed_allocated > fewest)
			continue;
		best = cpu; // the last of equals wins
		fewest = row->managed_allocated;
	}
	if (best >= nr_cpu_ids)
		return -ENOSPC;
	irq_matrix_row* row = &m->rows[best];
	unsigned int bit = lowest_unused_managed(m, row);
	if (bit >= m->alloc_end)
		return -ENOSPC;
	set_bit(bit, row->alloc_map);
	row->allocated++;
	row->managed_allocated++;
	m->total_allocated++;
	*mapped_cpu = best;
	return static_cast<int>(bit);
}

void irq_matrix_assign_bit(irq_matrix* m, unsigned int bit)
{
	irq_matrix_row* row = this_row(m);
	BUG_ON(bit < m->alloc_start || bit >= m->alloc_end);
	BUG_ON(test_and_set_bit(bit, row->alloc_map));
	row->allocated++;
	m->total_allocated++;
	row->available--;
	m->global_available--;
}

void irq_matrix_add_reservation(irq_matrix* m)
{
	if (m->global_reserved == m->global_available)
		pr_warn("Interrupt reservation exceeds available resources\n");
	m->global_reserved++;
}

void irq_matrix_drop_reservation(irq_matrix* m) { m->global_reserved--; }

int irq_matrix_alloc_bit(irq_matrix* m, const cpumask* mask, bool reserved, unsigned int* mapped_cpu)
{
	if (cpumask_empty(mask))
		return -EINVAL;
	unsigned int best = nr_cpu_ids;
	unsigned int most = 0;
	unsigned int cpu;
	for_each_cpu(cpu, mask) {
		const irq_matrix_row* row = &m->rows[cpu];
		if (!row->online || row->available <= most)
			continue;
		best = cpu; // the first of equals wins
		most = row->available;
	}
	if (best >= nr_cpu_ids)
		return -ENOSPC;
	irq_matrix_row* row = &m->rows[best];
	unsigned int bit = find_free(m, row);
	if (bit >= m->alloc_end)
		return -ENOSPC;
	set_bit(bit, row->alloc_map);
	row->allocated++;
	m->total_allocated++;
	row->available--;
	m->global_available--;
	if (reserved)
		m->global_reserved--;
	*mapped_cpu = best;
	return static_cast<int>(bit);
}

void irq_matrix_free_bit(irq_matrix* m, unsigned int cpu, unsigned int bit, bool managed)
{
	irq_matrix_row* row = &m->rows[cpu];
	if (WARN_ON_ONCE(bit < m->alloc_start || bit >= m->alloc_end))
		return;
	if (WARN_ON_ONCE(!test_and_clear_bit(bit, row->alloc_map)))
		return;
	row->allocated--;
	if (managed)
		row->managed_allocated--;
	if (row->online)
		m->total_allocated--;
	if (!managed) {
		row->available++;
		if (row->online)
			m->global_available++;
	}
}

unsigned int irq_matrix_available(irq_matrix* m, bool cpudown)
{
	if (!cpudown)
		return m->global_available;
	return m->global_available - this_row(m)->available;
}

unsigned int irq_matrix_reserved(irq_matrix* m) { return m->global_reserved; }

unsigned int irq_matrix_allocated(irq_matrix* m)
{
	irq_matrix_row* row = this_row(m);
	return row->allocated - row->managed_allocated;
}

} // namespace tarvo
