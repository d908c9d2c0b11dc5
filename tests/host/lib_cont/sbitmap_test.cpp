// Scalable bitmaps: geometry, allocation until full, deferred frees,
// shallow limits, and many CPUs allocating and freeing at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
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

TEST(SbitmapQueue, WakeBatchFollowsDepthUsersAndShallowLimit)
{
	struct Row {
		unsigned int depth;
		unsigned int batch;
	} rows[] = { { 128, 8 }, { 20, 2 }, { 5, 1 }, { 1000, 8 } };
	for (const Row& r : rows) {
		sbitmap_queue q;
		ASSERT_EQ(sbitmap_queue_init_node(&q, r.depth, -1, false, GFP_KERNEL, -1), 0);
		EXPECT_EQ(q.wake_batch, r.batch) << r.depth;
		EXPECT_EQ(q.min_shallow_depth, ~0u);
		sbitmap_queue_free(&q);
	}
	sbitmap_queue q;
	ASSERT_EQ(sbitmap_queue_init_node(&q, 128, -1, false, GFP_KERNEL, -1), 0);
	sbitmap_queue_recalculate_wake_batch(&q, 4); // 32 each
	EXPECT_EQ(q.wake_batch, 4u);
	sbitmap_queue_min_shallow_depth(&q, 16);
	EXPECT_EQ(q.wake_batch, 2u);
	sbitmap_queue_resize(&q, 8);
	EXPECT_EQ(q.wake_batch, 1u);
	EXPECT_EQ(q.sb.depth, 8u);
	sbitmap_queue_free(&q);
}

TEST(SbitmapQueue, TakeRunAndFreeMany)
{
	tarvo_host::set_current_cpu(0);
	sbitmap_queue q;
	ASSERT_EQ(sbitmap_queue_init_node(&q, 64, 6, false, GFP_KERNEL, -1), 0);
	unsigned int offset = 99;
	unsigned long mask = sbitmap_queue_take_run(&q, 4, &offset);
	EXPECT_EQ(mask, 0xfUL);
	EXPECT_EQ(offset, 0u);
	EXPECT_EQ(sbitmap_weight(&q.sb), 4u);
	mask = sbitmap_queue_take_run(&q, 4, &offset);
	EXPECT_EQ(mask, 0xfUL);
	EXPECT_EQ(offset, 4u);
	int tags[] = { 10, 11, 13 }; // offset 8: bits 2, 3, 5
	sbitmap_queue_free_many(&q, 8, tags, 3);
	EXPECT_EQ(sbitmap_weight(&q.sb), 5u);
	EXPECT_FALSE(sbitmap_test_bit(&q.sb, 2) || sbitmap_test_bit(&q.sb, 3) || sbitmap_test_bit(&q.sb, 5));
	EXPECT_EQ(*per_cpu_ptr(q.sb.alloc_hint, 0), 5u);
	sbitmap_queue_free(&q);
}

// Sleepers registered on a full queue wake in batches as tags are freed,
// and every sleeper gets a tag.
TEST(SbitmapQueue, SleepersWakeInBatchesAndGetTags)
{
	sbitmap_queue q;
	ASSERT_EQ(sbitmap_queue_init_node(&q, 16, -1, false, GFP_KERNEL, -1), 0);
	ASSERT_EQ(q.wake_batch, 2u);
	std::vector<int> held;
	for (int i = 0; i < 16; i++)
		held.push_back(__sbitmap_queue_get(&q));
	EXPECT_EQ(__sbitmap_queue_get(&q), -1);

	constexpr int sleepers = 4;
	std::atomic<int> got{ 0 };
	std::vector<std::thread> threads;
	for (int n = 0; n < sleepers; n++)
		threads.emplace_back([&, n] {
			tarvo_host::set_current_cpu(n);
			sbq_ws* ws = &q.ws[n % SBQ_WAIT_QUEUES];
			sbq_waiter w;
			sbq_waiter_init(&w);
			int tag;
			for (;;) {
				sbitmap_prepare_to_wait(&q, ws, &w, TASK_UNINTERRUPTIBLE);
				tag = __sbitmap_queue_get(&q);
				if (tag >= 0)
					break;
				schedule();
			}
			sbitmap_finish_wait(&q, ws, &w);
			EXPECT_EQ(w.sbq, nullptr);
			got++;
		});
	auto eventually = [](auto cond) {
		for (int i = 0; i < 5000 && !cond(); i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		return cond();
	};
	ASSERT_TRUE(eventually([&] { return __atomic_load_n(&q.ws_active, __ATOMIC_SEQ_CST) == sleepers; }));
	// One free is below the batch: nobody is woken.
	sbitmap_queue_clear(&q, static_cast<unsigned int>(held.back()), 0);
	held.pop_back();
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_EQ(got.load(), 0);
	EXPECT_EQ(__atomic_load_n(&q.ws_active, __ATOMIC_SEQ_CST), sleepers);
	// Seven more frees make four batches of two.
	for (int i = 0; i < 7; i++) {
		sbitmap_queue_clear(&q, static_cast<unsigned int>(held.back()), 0);
		held.pop_back();
	}
	for (auto& t : threads)
		t.join();
	EXPECT_EQ(got.load(), sleepers);
	EXPECT_EQ(q.ws_active, 0);
	EXPECT_EQ(q.wakeup_cnt, 8u);
	sbitmap_queue_free(&q);
}

TEST(SbitmapQueue, ShowLists)
{
	sbitmap_queue q;
	ASSERT_EQ(sbitmap_queue_init_node(&q, 8, -1, true, GFP_KERNEL, -1), 0);
	sbq_waiter w;
	sbq_waiter_init(&w);
	sbitmap_add_wait_queue(&q, &q.ws[1], &w);
	char buf[1024];
	seq_buf s;
	seq_buf_init(&s, buf, sizeof(buf));
	sbitmap_queue_show(&q, &s);
	std::string text = seq_buf_str(&s);
	EXPECT_NE(text.find("depth=8\nbusy=0\ncleared=0\nbits_per_word=2\nmap_nr=4\nalloc_hint={0"), std::string::npos)
		<< text;
	EXPECT_NE(text.find("}\nwake_batch=1\nwake_index=0\nws_active=1\nws={\n\t{.wait=inactive},\n\t{.wait=active},\n"
			    "\t{.wait=inactive},\n"),
		  std::string::npos)
		<< text;
	EXPECT_NE(text.find("}\nround_robin=1\nmin_shallow_depth=4294967295\n"), std::string::npos) << text;
	sbitmap_del_wait_queue(&w);
	EXPECT_EQ(q.ws_active, 0);
	EXPECT_FALSE(waitqueue_active(&q.ws[1].wait));
	sbitmap_queue_free(&q);
}
