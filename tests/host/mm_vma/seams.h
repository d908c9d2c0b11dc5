// Shared set-up of the address-space tests: tree node caches, committed
// memory counted here, and an address space built fresh for each test.
#pragma once

// Standard headers first: the kernel headers define macros (__init...)
// that the C++ library uses as names.
#include <cstdint>
#include <map>
#include <ostream>
#include <random>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <tarvo/mm.h>
#include <tarvo/mman.h>
#include <tarvo/rlimit.h>

#include "tarvo_host.h"

namespace mm_vma_test {

// TLB flush requests of user address spaces, in order.
struct tlb_flush_record {
	tarvo::mm_struct* mm;
	unsigned long start, end;
	unsigned int stride_shift;
	bool freed_tables;
	long live_pages; // user pages allocated when the flush was asked for
};
extern std::vector<tlb_flush_record> tlb_flushes;

// Switch that makes the committed-memory check refuse.
extern bool refuse_commit;
// Resource limits of the current task (absent: unlimited).
extern std::map<int, tarvo::rlimit_pair> limits;

class AreaTest : public ::testing::Test {
protected:
	static void SetUpTestSuite();
	void SetUp() override;
	void TearDown() override;

	tarvo::mm_struct mm{};

private:
	long live_before_ = 0;
	long pages_before_ = 0;
};

} // namespace mm_vma_test
