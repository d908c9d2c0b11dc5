// The first chunk built page by page: single boot pages mapped a second time
// into an early area, the static image in every unit, and a failed page
// allocation that gives every page back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "percpu_fixture.h"

using namespace tarvo;
using namespace percpu_test;

namespace {

unsigned long populated;
void count_populate(unsigned long) { populated++; }

class PageFirstChunk : public ::testing::Test {
protected:
	static constexpr unsigned int ncpus = 3;
	static constexpr size_t static_size = 6000;
	PossibleCpus cpus{ncpus};
	char image[static_size];

	void SetUp() override
	{
		fake_backing::reset();
		populated = 0;
		for (size_t i = 0; i < static_size; i++)
			image[i] = static_cast<char>(i * 7 + 1);
	}
	void TearDown() override
	{
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
			__per_cpu_offset[cpu] = 0;
		fake_backing::reset();
	}
};

TEST_F(PageFirstChunk, UnitsOfSinglePagesHoldTheImage)
{
	ASSERT_EQ(pcpu_page_first_chunk(8192, count_populate, image, static_size, static_start), 0);
	// 6000 + 8192 + 20 KiB rounds up to 9 pages of 4 KiB per CPU.
	EXPECT_NE(fake_backing::log().find("percpu: 9 4K pages/cpu s6000 r8192 d22672\n"), std::string::npos)
		<< fake_backing::log();
	EXPECT_EQ(pcpu_unit_size, 9u * 4096);
	EXPECT_EQ(populated, ncpus * 9ul);
	EXPECT_EQ(pcpu_base_addr, reinterpret_cast<void*>((reinterpret_cast<unsigned long>(fake_backing::early_area()) +
							    PCPU_MIN_UNIT_SIZE - 1) & ~(PCPU_MIN_UNIT_SIZE - 1)));
	for (unsigned int cpu = 0; cpu < ncpus; cpu++) {
		__per_cpu_offset[cpu] = percpu_cpu_offset(cpu);
		auto* unit = static_cast<char*>(pcpu_base_addr) + pcpu_unit_offsets[cpu];
		EXPECT_EQ(std::memcmp(unit, image, static_size), 0) << "cpu " << cpu;
	}
	// Static data is recognised at its address in any unit.
	unsigned long canonical = 0;
	unsigned long in_cpu2 = reinterpret_cast<unsigned long>(pcpu_base_addr) + pcpu_unit_offsets[2] + 100;
	EXPECT_TRUE(percpu_is_kernel_addr(in_cpu2, &canonical));
	EXPECT_EQ(canonical, reinterpret_cast<unsigned long>(pcpu_base_addr) + pcpu_unit_offsets[0] + 100);
	EXPECT_FALSE(percpu_is_kernel_addr(in_cpu2 + static_size, nullptr));
	// The reserved and dynamic areas serve requests in every unit.
	void* r = pcpu_alloc_noprof(8192, 4, true, GFP_KERNEL);
	void* d = pcpu_alloc_noprof(20000, 8, false, GFP_KERNEL);
	ASSERT_NE(r, nullptr);
	ASSERT_NE(d, nullptr);
	for (unsigned int cpu = 0; cpu < ncpus; cpu++) {
		std::memset(per_cpu_ptr(r, cpu), cpu + 1, 8192);
		std::memset(per_cpu_ptr(d, cpu), cpu + 0x40, 20000);
	}
	for (unsigned int cpu = 0; cpu < ncpus; cpu++) {
		EXPECT_EQ(static_cast<unsigned char*>(per_cpu_ptr(r, cpu))[8191], cpu + 1);
		EXPECT_EQ(static_cast<unsigned char*>(per_cpu_ptr(d, cpu))[0], cpu + 0x40);
	}
	free_percpu(r);
	free_percpu(d);
}

TEST_F(PageFirstChunk, AFailedPageGivesEverythingBack)
{
	long before = fake_backing::stats().boot_bytes_live;
	// Page 14 is CPU 1's sixth page.
	fake_backing::fail_boot_pages(15);
	EXPECT_EQ(pcpu_page_first_chunk(8192, count_populate, image, static_size, static_start), -ENOMEM);
	EXPECT_NE(fake_backing::log().find("percpu: failed to allocate 4K page for cpu1\n"), std::string::npos)
		<< fake_backing::log();
	EXPECT_EQ(fake_backing::stats().boot_bytes_live, before);
	EXPECT_EQ(fake_backing::stats().misuse, 0);
	EXPECT_EQ(populated, 0u);
}

} // namespace
