// The interrupt bit matrix against a brute-force model of its rows, and the
// documented edge cases.
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <tarvo/irq_matrix.h>
#include <tarvo/slab.h>

#include "tarvo_host.h"

using namespace tarvo;

namespace {

constexpr unsigned int BITS = 256, START = 32, END = 235, CPUS = 4;

cpumask mask_of(std::initializer_list<unsigned int> cpus)
{
	cpumask m{};
	for (unsigned int c : cpus)
		cpumask_set_cpu(c, &m);
	return m;
}

struct Matrix {
	irq_matrix* m = irq_matrix_create(BITS, START, END);
	Matrix()
	{
		for (unsigned int c = 0; c < CPUS; c++) {
			tarvo_host::set_current_cpu(c);
			irq_matrix_cpu_online(m);
		}
		tarvo_host::set_current_cpu(0);
	}
	~Matrix() { kfree(m); }
};

// The model: per CPU the allocated and the managed-reserved bits.
struct Model {
	std::set<unsigned int> system;
	std::vector<std::set<unsigned int>> alloc{CPUS}, managed{CPUS}, managed_used{CPUS};
	unsigned int reserved = 0;

	bool is_free(unsigned int cpu, unsigned int b) const
	{
		return !alloc[cpu].count(b) && !managed[cpu].count(b) && !system.count(b);
	}
	unsigned int lowest_free(unsigned int cpu) const
	{
		for (unsigned int b = START; b < END; b++)
			if (is_free(cpu, b))
				return b;
		return END;
	}
	unsigned int available(unsigned int cpu) const
	{
		unsigned int unmanaged = 0;
		for (unsigned int b : alloc[cpu])
			unmanaged += !managed[cpu].count(b);
		unsigned int sys = 0;
		for (unsigned int b : system)
			sys += b >= START && b < END;
		return (END - START) - static_cast<unsigned int>(managed[cpu].size()) - sys - unmanaged;
	}
};

void check(const Matrix& mx, const Model& md)
{
	unsigned int global = 0;
	for (unsigned int c = 0; c < CPUS; c++) {
		const irq_matrix_row& row = mx.m->rows[c];
		EXPECT_EQ(row.available, md.available(c)) << "cpu " << c;
		EXPECT_EQ(row.allocated, md.alloc[c].size()) << "cpu " << c;
		EXPECT_EQ(row.managed, md.managed[c].size()) << "cpu " << c;
		EXPECT_EQ(row.managed_allocated, md.managed_used[c].size()) << "cpu " << c;
		for (unsigned int b = 0; b < BITS; b++) {
			EXPECT_EQ(test_bit(b, row.alloc_map), md.alloc[c].count(b) == 1) << c << ":" << b;
			EXPECT_EQ(test_bit(b, row.managed_map), md.managed[c].count(b) == 1) << c << ":" << b;
		}
		global += md.available(c);
	}
	EXPECT_EQ(mx.m->global_available, global);
	EXPECT_EQ(mx.m->global_reserved, md.reserved);
}

} // namespace

TEST(Matrix, RandomOperationsAgainstModel)
{
	Matrix mx;
	Model md;
	// Legacy-style system bits on the boot CPU while it is the only one
	// online would be taken at start-up; here only the counters matter.
	std::mt19937 rng(12345);
	std::vector<std::pair<unsigned int, unsigned int>> unmanaged, managed_bits;
	for (int step = 0; step < 4000; step++) {
		unsigned int op = rng() % 6;
		cpumask m = mask_of({static_cast<unsigned int>(rng() % CPUS), static_cast<unsigned int>(rng() % CPUS)});
		if (op == 0 || op == 1) { // unmanaged allocation: the CPU with the most room, first of equals
			unsigned int best = CPUS, most = 0;
			for (unsigned int c = 0; c < CPUS; c++)
				if (cpumask_test_cpu(c, &m) && md.available(c) > most) {
					best = c;
					most = md.available(c);
				}
			unsigned int cpu = 99;
			int bit = irq_matrix_alloc_bit(mx.m, &m, false, &cpu);
			if (best == CPUS || md.lowest_free(best) == END) {
				EXPECT_EQ(bit, -ENOSPC);
				continue;
			}
			ASSERT_EQ(cpu, best);
			ASSERT_EQ(static_cast<unsigned int>(bit), md.lowest_free(best));
			md.alloc[cpu].insert(static_cast<unsigned int>(bit));
			unmanaged.emplace_back(cpu, static_cast<unsigned int>(bit));
		} else if (op == 2 && !unmanaged.empty()) {
			size_t i = rng() % unmanaged.size();
			auto [cpu, bit] = unmanaged[i];
			unmanaged.erase(unmanaged.begin() + static_cast<long>(i));
			irq_matrix_free_bit(mx.m, cpu, bit, false);
			md.alloc[cpu].erase(bit);
		} else if (op == 3) { // managed reservation on every CPU of the mask, or none
			// CPUs are reserved in order; a full one undoes the ones
			// before it by releasing each one's lowest unused reservation
			// (not necessarily the bit just taken).
			int expect = 0;
			std::vector<unsigned int> done;
			for (unsigned int c = 0; c < CPUS && !expect; c++) {
				if (!cpumask_test_cpu(c, &m))
					continue;
				unsigned int b = md.lowest_free(c);
				if (b == END) {
					expect = -ENOSPC;
					break;
				}
				md.managed[c].insert(b);
				done.push_back(c);
			}
			if (expect)
				for (unsigned int c : done)
					for (unsigned int b : md.managed[c])
						if (!md.alloc[c].count(b)) {
							md.managed[c].erase(b);
							break;
						}
			ASSERT_EQ(irq_matrix_reserve_managed(mx.m, &m), expect);
		} else if (op == 4) { // managed allocation: fewest managed in use, last of equals
			unsigned int best = CPUS, fewest = ~0U;
			for (unsigned int c = 0; c < CPUS; c++)
				if (cpumask_test_cpu(c, &m) && md.managed_used[c].size() <= fewest) {
					best = c;
					fewest = static_cast<unsigned int>(md.managed_used[c].size());
				}
			unsigned int expect_bit = END;
			for (unsigned int b : md.managed[best])
				if (!md.alloc[best].count(b)) {
					expect_bit = b;
					break;
				}
			unsigned int cpu = 99;
			int bit = irq_matrix_alloc_managed(mx.m, &m, &cpu);
			if (expect_bit == END) {
				EXPECT_EQ(bit, -ENOSPC);
				continue;
			}
			ASSERT_EQ(cpu, best);
			ASSERT_EQ(static_cast<unsigned int>(bit), expect_bit);
			md.alloc[cpu].insert(expect_bit);
			md.managed_used[cpu].insert(expect_bit);
			managed_bits.emplace_back(cpu, expect_bit);
		} else if (op == 5 && !managed_bits.empty()) {
			size_t i = rng() % managed_bits.size();
			auto [cpu, bit] = managed_bits[i];
			managed_bits.erase(managed_bits.begin() + static_cast<long>(i));
			irq_matrix_free_bit(mx.m, cpu, bit, true);
			md.alloc[cpu].erase(bit);
			md.managed_used[cpu].erase(bit); // the reservation stays
		}
		if (step % 97 == 0)
			check(mx, md);
	}
	check(mx, md);
}

TEST(Matrix, FreshRowsAndSystemBits)
{
	irq_matrix* m = irq_matrix_create(BITS, START, END);
	tarvo_host::set_current_cpu(0);
	irq_matrix_set_system_bit(m, 0x30, false); // inside the range
	irq_matrix_set_system_bit(m, 0xfe, false); // outside
	cpumask one = mask_of({1});
	ASSERT_EQ(irq_matrix_reserve_managed(m, &one), 0);
	irq_matrix_cpu_online(m);
	tarvo_host::set_current_cpu(1);
	irq_matrix_cpu_online(m);
	EXPECT_EQ(m->rows[0].available, 203u - 1);
	EXPECT_EQ(m->rows[1].available, 203u - 1 - 1);
	EXPECT_EQ(irq_matrix_available(m, false), 202u + 201u);
	EXPECT_EQ(irq_matrix_available(m, true), 202u);
	irq_matrix_cpu_offline(m);
	EXPECT_EQ(irq_matrix_available(m, false), 202u);
	tarvo_host::set_current_cpu(0);
	kfree(m);
}

TEST(Matrix, ChoiceAmongEquals)
{
	Matrix mx;
	cpumask both = mask_of({1, 2});
	unsigned int cpu;
	EXPECT_GE(irq_matrix_alloc_bit(mx.m, &both, false, &cpu), 0);
	EXPECT_EQ(cpu, 1u); // first of equals
	ASSERT_EQ(irq_matrix_reserve_managed(mx.m, &both), 0);
	EXPECT_GE(irq_matrix_alloc_managed(mx.m, &both, &cpu), 0);
	EXPECT_EQ(cpu, 2u); // last of equals
	cpumask none{};
	EXPECT_EQ(irq_matrix_alloc_bit(mx.m, &none, false, &cpu), -EINVAL);
	EXPECT_EQ(irq_matrix_alloc_managed(mx.m, &none, &cpu), -EINVAL);
}

// A CPU with nothing left for unmanaged use is never chosen, even with
// managed room; reserving for a mask whose third CPU is full undoes the
// first two.
TEST(Matrix, FullCpus)
{
	Matrix mx;
	cpumask cpu2 = mask_of({2});
	ASSERT_EQ(irq_matrix_reserve_managed(mx.m, &cpu2), 0);
	unsigned int cpu;
	while (mx.m->rows[2].available)
		ASSERT_GE(irq_matrix_alloc_bit(mx.m, &cpu2, false, &cpu), 0);
	EXPECT_EQ(irq_matrix_alloc_bit(mx.m, &cpu2, false, &cpu), -ENOSPC);
	EXPECT_GE(irq_matrix_alloc_managed(mx.m, &cpu2, &cpu), 0);

	cpumask three = mask_of({0, 1, 2});
	unsigned int before0 = mx.m->rows[0].available, before1 = mx.m->rows[1].available;
	EXPECT_EQ(irq_matrix_reserve_managed(mx.m, &three), -ENOSPC);
	EXPECT_EQ(mx.m->rows[0].available, before0);
	EXPECT_EQ(mx.m->rows[1].available, before1);
	EXPECT_EQ(mx.m->rows[0].managed, 0u);
}

TEST(Matrix, Reservations)
{
	Matrix mx;
	irq_matrix_add_reservation(mx.m);
	EXPECT_EQ(irq_matrix_reserved(mx.m), 1u);
	cpumask m = mask_of({0});
	unsigned int cpu;
	ASSERT_GE(irq_matrix_alloc_bit(mx.m, &m, true, &cpu), 0); // consumes the reservation
	EXPECT_EQ(irq_matrix_reserved(mx.m), 0u);
	EXPECT_EQ(irq_matrix_allocated(mx.m), 1u);
}
