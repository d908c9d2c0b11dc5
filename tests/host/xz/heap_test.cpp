// The decoder's state fits the boot image's 64 KiB bump heap.

#include "xz_helpers.h"

#include <gtest/gtest.h>

using namespace xz_test;
using tarvo::xz::Result;

namespace {

constexpr size_t boot_heap_size = 64 * 1024;

TEST(XzHeap, PeakUseBelowBootHeap)
{
	tarvo::xz::crc32_table_init();
	Bytes data = make_data(Kind::code, 1 << 20);
	// lc + lp = 4 needs the most literal probabilities.
	for (const char* args : {"--check=crc32 --x86 --lzma2=preset=9e",
				 "--check=crc64 --lzma2=lc=4,lp=0,pb=4,dict=1GiB",
				 "--check=crc32 --x86 --lzma2=preset=6 --block-size=65536"}) {
		Bytes stream = xz_tool(data, args);
		CountingHeap heap;
		tarvo::xz::Allocator a = heap.allocator();
		Decoded d = decode(stream, data.size(), &a);
		ASSERT_EQ(d.result, Result::stream_end) << args;
		EXPECT_LT(heap.peak, boot_heap_size) << args;
		EXPECT_EQ(heap.allocs, heap.frees) << args;
	}
}

// The same decode through an allocator that behaves like the boot heap:
// it works, and releasing returns the heap to its start.
TEST(XzHeap, DecodesFromBumpHeap)
{
	tarvo::xz::crc32_table_init();
	Bytes data = make_data(Kind::text, 500000);
	Bytes stream = xz_tool(data, "--check=crc32 --x86 --lzma2=preset=9e");
	BumpHeap heap(boot_heap_size);
	tarvo::xz::Allocator a = heap.allocator();
	for (int round = 0; round < 2; ++round) {
		Decoded d = decode(stream, data.size(), &a);
		ASSERT_EQ(d.result, Result::stream_end);
		EXPECT_TRUE(d.out == data);
		EXPECT_EQ(heap.live, 0u);
		EXPECT_EQ(heap.next, 0u);
	}
	EXPECT_LT(heap.high_water, boot_heap_size);
}

} // namespace
