// Set-up shared by the per-CPU allocator tests: a set of possible CPUs and a
// first chunk over ordinary memory standing in for boot memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <tarvo/cpumask.h>
#include <tarvo/percpu_alloc.h>

#include "../../../mm/percpu_internal.h"
#include "fake_backing.h"

namespace percpu_test {

struct PossibleCpus {
	tarvo::cpumask saved = tarvo::__cpu_possible_mask;
	unsigned int saved_ids = tarvo::nr_cpu_ids;
	explicit PossibleCpus(unsigned int n)
	{
		tarvo::cpumask_clear(&tarvo::__cpu_possible_mask);
		for (unsigned int cpu = 0; cpu < n; cpu++)
			tarvo::cpumask_set_cpu(cpu, &tarvo::__cpu_possible_mask);
		tarvo::nr_cpu_ids = n;
	}
	~PossibleCpus()
	{
		tarvo::__cpu_possible_mask = saved;
		tarvo::nr_cpu_ids = saved_ids;
	}
};

// The handle base the static per-CPU data is "linked" at.
constexpr unsigned long static_start = 0x1000000;

class FirstChunk : public ::testing::Test {
protected:
	static constexpr unsigned int ncpus = 4;
	static constexpr size_t static_size = 4096 + 12;
	static constexpr size_t reserved_size = 8192;
	static constexpr size_t dyn_size = 32768;
	tarvo::percpu_layout lo;
	char* memory = nullptr;
	PossibleCpus cpus{ncpus};

	void SetUp() override
	{
		fake_backing::reset();
		ASSERT_EQ(tarvo::percpu_layout_build(&lo, static_size, reserved_size, dyn_size, 4096, nullptr), 0);
		memory = static_cast<char*>(std::aligned_alloc(4096, lo.unit_size * ncpus));
		std::memset(memory, 0x77, lo.unit_size * ncpus);
		tarvo::pcpu_setup_first_chunk(&lo, memory, static_start);
		for (unsigned int cpu = 0; cpu < ncpus; cpu++)
			tarvo::__per_cpu_offset[cpu] = tarvo::percpu_cpu_offset(cpu);
		tarvo::pcpu_async_ready = false;
		tarvo::pcpu_balance_pending = false;
		tarvo::pcpu_atomic_failed = false;
	}
	void TearDown() override
	{
		for (unsigned int cpu = 0; cpu < tarvo::NR_CPUS; cpu++)
			tarvo::__per_cpu_offset[cpu] = 0;
		fake_backing::reset();
		std::free(memory);
	}
	static size_t unit_offset(void* handle) { return reinterpret_cast<unsigned long>(handle) - static_start; }
};

} // namespace percpu_test
