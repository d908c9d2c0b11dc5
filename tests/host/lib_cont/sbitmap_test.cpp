// Scalable bitmaps: geometry, allocation until full, deferred frees,
// shallow limits, and many CPUs allocating and freeing at once.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "warn_capture.h"

#include <tarvo/errno.h>
#include <tarvo/sbitmap.h>
#include <tarvo/seq_buf.h>

using namespace tarvo;

TEST(Sbitmap, Geometry)
{
	struct Row {
		unsigned int depth;
		int shift;
		unsigned int want_shift, want_words;
	};
	const Row rows[] = {{10, -1, 1, 5}, {3, -1, 6, 1}, {128, -1, 5, 4}, {1000, -1, 6, 16}, {64, 3, 3, 8}};
	for (const Row& r : rows) {
		sbitmap sb;
		ASSERT_EQ(sbitmap_init_node(&sb, r.depth, r.shift, GFP_KERNEL, -1, false, true), 0);
		EXPECT_EQ(sb.shift, r.want_shift) << r.depth;
		EXPECT_EQ(sb.map_nr, r.want_words) << r.depth;
		sbitmap_free(&sb);
	}
	sbitmap sb;
	EXPECT_EQ(sbitmap_init_node(&sb, 100, 7, GFP_KERNEL, -1, false, true), -EINVAL);
	// Depth 0: no words, but the hints stay, and a get finds nothing
	// without a warning.
	for (bool round_robin : { false, true }) {
		ASSERT_EQ(sbitmap_init_node(&sb, 0, -1, GFP_KERNEL, -1, round_robin, true), 0);
		EXPECT_EQ(sb.map, nullptr);
		EXPECT_NE(sb.alloc_hint, nullptr);
		WarnCapture w;
		EXPECT_EQ(sbitmap_get(&sb), -1);
		EXPECT_EQ(sbitmap_get_shallow(&sb, 4), -1);
		w.finish();
		EXPECT_EQ(w.count(), 0);
		EXPECT_EQ(*this_cpu_ptr(sb.alloc_hint), 0u);
		sbitmap_free(&sb);
	}
	tarvo_host::fail_allocations(2);
	EXPECT_EQ(sbitmap_init_node(&sb, 100, -1, GFP_KERNEL, -1, false, true), -ENOMEM);
	tarvo_host::fail_allocations(0);
}

TEST(Sbitmap, FillFreeAndRefill)
{
	sbitmap sb;
	ASSERT_EQ(sbitmap_init_node(&sb, 37, -1, GFP_KERNEL, -1, false, true), 0);
	std::set<int> got;
	for (int i = 0; i < 37; i++) {
		int nr = sbitmap_get(&sb);
		ASSERT_GE(nr, 0);
		ASSERT_LT(nr, 37);
		EXPECT_TRUE(got.insert(nr).second);
	}
	EXPECT_EQ(sbitmap_get(&sb), -1);
	EXPECT_EQ(*this_cpu_ptr(sb.alloc_hint), 0u); // reset after a failure
	EXPECT_EQ(sbitmap_weight(&sb), 37u);
	sbitmap_deferred_clear_bit(&sb, 17);
	sbitmap_deferred_clear_bit(&sb, 3);
	EXPECT_EQ(sbitmap_weight(&sb), 35u);
	EXPECT_FALSE(sbitmap_test_bit(&sb, 17));
	std::set<int> again = {sbitmap_get(&sb), sbitmap_get(&sb)};
	EXPECT_EQ(again, (std::set<int>{3, 17}));
	EXPECT_EQ(sbitmap_get(&sb), -1);
	EXPECT_TRUE(sbitmap_any_bit_set(&sb));
	for (int nr : got)
		sbitmap_deferred_clear_bit(&sb, nr);
	EXPECT_FALSE(sbitmap_any_bit_set(&sb));
	EXPECT_EQ(sbitmap_weight(&sb), 0u);
	sbitmap_free(&sb);
}

TEST(Sbitmap, WeightAfterFiveAndTwo)
{
	sbitmap sb;
	ASSERT_EQ(sbitmap_init_node(&sb, 64, -1, GFP_KERNEL, -1, false, true), 0);
	int bits[5];
	for (int& b : bits)
		b = sbitmap_get(&sb);
	sbitmap_deferred_clear_bit(&sb, bits[1]);
	sbitmap_deferred_clear_bit(&sb, bits[4]);
	EXPECT_EQ(sbitmap_weight(&sb), 3u);
	sbitmap_free(&sb);
}

TEST(Sbitmap, RoundRobinAllocatesInOrder)
{
	sbitmap sb;
	ASSERT_EQ(sbitmap_init_node(&sb, 16, 2, GFP_KERNEL, -1, true, true), 0);
	for (int i = 0; i < 10; i++)
		EXPECT_EQ(sbitmap_get(&sb), i);
	sbitmap_deferred_clear_bit(&sb, 2);
	EXPECT_EQ(sbitmap_get(&sb), 10);
	sbitmap_free(&sb);
}

TEST(Sbitmap, ShallowLimitAndResize)
{
	sbitmap sb;
	ASSERT_EQ(sbitmap_init_node(&sb, 64, 4, GFP_KERNEL, -1, false, true), 0);
	// A limit of 16 of 64: each 16-bit word offers 4 bits.
	std::set<int> got;
	for (;;) {
		int nr = sbitmap_get_shallow(&sb, 16);
		if (nr < 0)
			break;
		got.insert(nr);
		EXPECT_LT(nr % 16, 4) << nr;
	}
	EXPECT_EQ(got.size(), 16u);
	sbitmap_resize(&sb, 20);
	EXPECT_EQ(sb.map_nr, 2u);
	EXPECT_EQ(sb.depth, 20u);
	sbitmap_free(&sb);
}

TEST(Sbitmap, WithoutHintsWarnsOnce)
{
	sbitmap sb;
	ASSERT_EQ(sbitmap_init_node(&sb, 8, -1, GFP_KERNEL, -1, false, false), 0);
	WarnCapture w;
	EXPECT_EQ(sbitmap_get(&sb), -1);
	EXPECT_EQ(sbitmap_get(&sb), -1);
	w.finish();
	EXPECT_LE(w.count(), 1);
	sbitmap_free(&sb);
}

TEST(Sbitmap, ConcurrentCpusNeverShareABit)
{
	sbitmap sb;
	ASSERT_EQ(sbitmap_init_node(&sb, 96, -1, GFP_KERNEL, -1, false, true), 0);
	std::vector<std::atomic<int>> owner(96);
	for (auto& o : owner)
		o = -1;
	std::atomic<int> conflicts{0};
	std::vector<std::thread> threads;
	for (int cpu = 0; cpu < 6; cpu++)
		threads.emplace_back([&, cpu] {
			tarvo_host::set_current_cpu(cpu);
			for (int n = 0; n < 20000; n++) {
				int nr = sbitmap_get(&sb);
				if (nr < 0)
					continue;
				int expected = -1;
				if (!owner[nr].compare_exchange_strong(expected, cpu))
					conflicts++;
				owner[nr] = -1;
				sbitmap_deferred_clear_bit(&sb, nr);
			}
		});
	for (auto& t : threads)
		t.join();
	EXPECT_EQ(conflicts.load(), 0);
	EXPECT_EQ(sbitmap_weight(&sb), 0u);
	sbitmap_free(&sb);
}

TEST(Sbitmap, TextViews)
{
	sbitmap sb;
	ASSERT_EQ(sbitmap_init_node(&sb, 24, -1, GFP_KERNEL, -1, true, true), 0);
	for (int i = 0; i < 10; i++)
		ASSERT_EQ(sbitmap_get(&sb), i);
	for (int i = 1; i < 9; i++)
		sbitmap_deferred_clear_bit(&sb, i);
	char buf[256];
	seq_buf s;
	seq_buf_init(&s, buf, sizeof(buf));
	sbitmap_bitmap_show(&sb, &s);
	EXPECT_STREQ(seq_buf_str(&s), "00000000: 0102 00\n");
	seq_buf_init(&s, buf, sizeof(buf));
	sbitmap_show(&sb, &s);
	EXPECT_STREQ(seq_buf_str(&s), "depth=24\nbusy=2\ncleared=8\nbits_per_word=4\nmap_nr=6\n");
	sbitmap_free(&sb);

	// Two lines: 17 bytes.
	ASSERT_EQ(sbitmap_init_node(&sb, 136, 6, GFP_KERNEL, -1, true, true), 0);
	(void)sbitmap_get(&sb);
	seq_buf_init(&s, buf, sizeof(buf));
	sbitmap_bitmap_show(&sb, &s);
	EXPECT_STREQ(seq_buf_str(&s), "00000000: 0100 0000 0000 0000 0000 0000 0000 0000\n00000010: 00\n");
	sbitmap_free(&sb);
}
