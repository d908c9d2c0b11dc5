// Shared set-up of the tree tests: node caches created once, and a leak
// check around every test body (RCU callbacks drained first).
#pragma once

// Standard headers first: the kernel headers define macros (__init...)
// that the C++ library uses as names.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tarvo/xarray.h>

#include "tarvo_host.h"

namespace trees_test {

void create_node_caches();

class TreeTest : public ::testing::Test {
protected:
	static void SetUpTestSuite() { create_node_caches(); }
	void SetUp() override
	{
		tarvo_host::rcu_drain();
		live_before_ = tarvo_host::live_allocations();
		warnings_before_ = tarvo_host::warnings();
	}
	void TearDown() override
	{
		tarvo_host::fail_allocations(0);
		tarvo_host::rcu_drain();
		EXPECT_EQ(tarvo_host::live_allocations(), live_before_) << "leaked allocations";
	}
	long new_warnings() const { return tarvo_host::warnings() - warnings_before_; }

private:
	long live_before_ = 0;
	long warnings_before_ = 0;
};

// A plain pointer entry that never looks internal or like a value.
inline void* fake_ptr(uint64_t k) { return reinterpret_cast<void*>((k << 4) + 0x100000); }

// Indices that exercise every tree height: small, middling, huge, near the top.
inline unsigned long random_index(std::mt19937_64& rng)
{
	switch (rng() % 6) {
	case 0:
		return rng() % 80;
	case 1:
		return rng() % 5000;
	case 2:
		return rng() % (1UL << 20);
	case 3:
		return rng();
	case 4:
		return ~0UL - rng() % 70;
	default:
		return (rng() % 64) << (6 * (rng() % 11));
	}
}

} // namespace trees_test
