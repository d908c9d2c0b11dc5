// The log ring on its own: edge cases on small rings, and a stress of
// concurrent writers (one of them nesting a record inside another, as a
// non-maskable interrupt would) against concurrent readers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "../../../kernel/printk/log_ring.h"
#include "tarvo_host.h"

namespace tarvo {
namespace {

// A private ring of 2^text_order bytes and 2^desc_order descriptors.
struct test_ring {
	std::vector<char> text;
	std::vector<log_desc> descs;
	std::vector<log_record_info> infos;
	log_ring ring;

	test_ring(u32 text_order, u32 desc_order)
		: text(1U << text_order), descs(1U << desc_order), infos(1U << desc_order)
	{
		log_ring_init(&ring, text.data(), text_order, descs.data(), desc_order, infos.data());
	}
};

bool write_record(log_ring* ring, const char* text, bool final = true, u32 writer = 0)
{
	log_reservation res;
	u32 len = static_cast<u32>(strlen(text));
	log_record rec{ nullptr, nullptr, len };
	if (!log_ring_reserve(&res, ring, &rec))
		return false;
	if (len)
		memcpy(rec.text, text, len);
	rec.info->text_len = static_cast<u16>(len);
	rec.info->writer_id = writer;
	if (final)
		log_ring_final_commit(&res);
	else
		log_ring_commit(&res);
	return true;
}

std::string read_text(log_ring* ring, u64 seq, u64* found = nullptr)
{
	char buf[1024];
	log_record_info info;
	log_record rec{ &info, buf, sizeof(buf) };
	if (!log_ring_read_valid(ring, seq, &rec))
		return "<none>";
	if (found)
		*found = info.seq;
	return std::string(buf, info.text_len);
}

TEST(LogRing, EmptyRing)
{
	test_ring t(12, 7);
	EXPECT_EQ(log_ring_next_seq(&t.ring), 0u);
	EXPECT_EQ(log_ring_first_valid_seq(&t.ring), 0u);
	EXPECT_EQ(log_ring_next_reserve_seq(&t.ring), 0u);
	EXPECT_EQ(read_text(&t.ring, 0), "<none>");
}

TEST(LogRing, FirstReservationHasIndexZeroAndSequenceZero)
{
	test_ring t(17, 12);
	EXPECT_EQ(log_initial_id(12), 0xFFFFEFFFUL);
	log_reservation res;
	log_record rec{ nullptr, nullptr, 5 };
	ASSERT_TRUE(log_ring_reserve(&res, &t.ring, &rec));
	EXPECT_EQ(res.id, 0xFFFFF000UL);
	EXPECT_EQ(rec.info->seq, 0u);
	EXPECT_EQ(rec.info, &t.infos[0]);
	memcpy(rec.text, "hello", 5);
	rec.info->text_len = 5;
	log_ring_final_commit(&res);
	EXPECT_EQ(read_text(&t.ring, 0), "hello");
	EXPECT_EQ(log_ring_next_seq(&t.ring), 1u);
	EXPECT_EQ(log_ring_next_reserve_seq(&t.ring), 1u);
}

TEST(LogRing, ZeroLengthRecordIsReadableAndEmpty)
{
	test_ring t(12, 7);
	ASSERT_TRUE(write_record(&t.ring, ""));
	EXPECT_EQ(t.descs[0].text_begin_pos, 3u);
	EXPECT_EQ(t.descs[0].text_end_pos, 3u);
	u64 found = 99;
	EXPECT_EQ(read_text(&t.ring, 0, &found), "");
	EXPECT_EQ(found, 0u);
}

TEST(LogRing, WrappingBlockStartsAtOffsetZeroAndCountsTheLostTail)
{
	// 256-byte ring: blocks of 48 + 8 = 56 bytes; the fifth would cross.
	test_ring t(8, 3);
	std::string text(48, 'x');
	log_reservation res;
	for (int i = 0; i < 4; i++)
		ASSERT_TRUE(write_record(&t.ring, text.c_str()));
	log_record rec{ nullptr, nullptr, 48 };
	ASSERT_TRUE(log_ring_reserve(&res, &t.ring, &rec));
	EXPECT_EQ(rec.text, t.text.data() + 8);
	// 224 used; the block takes the 32 lost bytes plus 56 at the start.
	EXPECT_EQ(log_reservation_text_space(&res), 32u + 56u);
	memcpy(rec.text, text.data(), 48);
	rec.info->text_len = 48;
	log_ring_final_commit(&res);
	EXPECT_EQ(read_text(&t.ring, 4), text);
	// The oldest record was overwritten to make room.
	u64 found;
	read_text(&t.ring, 0, &found);
	EXPECT_EQ(found, 1u);
}

TEST(LogRing, OverwritingSkipsToTheOldestReadableRecord)
{
	test_ring t(12, 5); // 32 descriptors
	char text[32];
	for (int i = 0; i < 100; i++) {
		snprintf(text, sizeof(text), "record %d", i);
		ASSERT_TRUE(write_record(&t.ring, text));
	}
	u64 first = log_ring_first_valid_seq(&t.ring);
	EXPECT_GT(first, 0u);
	EXPECT_EQ(log_ring_next_seq(&t.ring), 100u);
	u64 found;
	EXPECT_EQ(read_text(&t.ring, 0, &found), "record " + std::to_string(first));
	EXPECT_EQ(found, first);
	for (u64 seq = first; seq < 100; seq++)
		EXPECT_EQ(read_text(&t.ring, seq), "record " + std::to_string(seq));
}

TEST(LogRing, AppendingToTheNewestRecordOfTheSameWriter)
{
	test_ring t(12, 7);
	ASSERT_TRUE(write_record(&t.ring, "abc", false, 7));

	log_reservation res;
	log_record rec{ nullptr, nullptr, 3 };
	EXPECT_FALSE(log_ring_reserve_in_last(&res, &t.ring, &rec, 8, 1024)); // another writer
	rec = log_record{ nullptr, nullptr, 3 };
	ASSERT_TRUE(log_ring_reserve_in_last(&res, &t.ring, &rec, 7, 1024));
	EXPECT_EQ(rec.text_capacity, 6u);
	memcpy(rec.text + rec.info->text_len, "def", 3);
	rec.info->text_len = 6;
	log_ring_commit(&res);
	EXPECT_EQ(read_text(&t.ring, 0), "<none>"); // committed, not yet final

	rec = log_record{ nullptr, nullptr, 2000 };
	EXPECT_FALSE(log_ring_reserve_in_last(&res, &t.ring, &rec, 7, 1024)); // over the limit

	ASSERT_TRUE(write_record(&t.ring, "next", true, 7));
	EXPECT_EQ(read_text(&t.ring, 0), "abcdef"); // finalized by the newer record
	rec = log_record{ nullptr, nullptr, 3 };
	EXPECT_FALSE(log_ring_reserve_in_last(&res, &t.ring, &rec, 7, 1024)); // the newest is final
}

TEST(LogRing, FullRingOfUnfinishedRecordsRefusesReservation)
{
	test_ring t(8, 3);
	log_reservation held;
	log_record rec{ nullptr, nullptr, 16 };
	ASSERT_TRUE(log_ring_reserve(&held, &t.ring, &rec));
	// The oldest record is still being written: the ring cannot wrap over it.
	bool refused = false;
	for (int i = 0; i < 20 && !refused; i++)
		refused = !write_record(&t.ring, "0123456789abcdef0123456789");
	EXPECT_TRUE(refused);
	rec.info->text_len = 0;
	log_ring_final_commit(&held);
}

// --- Stress -----------------------------------------------------------------

// A record's text tells its writer and number and carries a payload
// derived from both, so a torn or mixed record cannot pass the check.
std::string make_text(int writer, int n)
{
	int len = 8 + (writer * 7 + n * 13) % 60;
	std::string text = "w" + std::to_string(writer) + " n" + std::to_string(n) + " ";
	for (int i = 0; static_cast<int>(text.size()) < len; i++)
		text += static_cast<char>('a' + (writer + n + i) % 26);
	return text;
}

bool text_is_sound(const std::string& text)
{
	int writer, n;
	if (sscanf(text.c_str(), "w%d n%d ", &writer, &n) != 2)
		return false;
	return text == make_text(writer, n);
}

bool write_stress_record(log_ring* ring, int writer, int n)
{
	std::string text = make_text(writer, n);
	return write_record(ring, text.c_str(), true, static_cast<u32>(writer));
}

TEST(LogRingStress, WritersNestedWriterAndReaders)
{
#if defined(__SANITIZE_THREAD__)
	GTEST_SKIP() << "readers copy records that writers may recycle, by design";
#endif
	test_ring t(15, 10); // 32 KiB, 1024 descriptors: it wraps constantly
	constexpr int writers = 4;
	constexpr int per_writer = 20000;
	std::atomic<int> failures{ 0 };
	std::atomic<bool> done{ false };
	std::atomic<int> nested_attempts{ 0 };

	auto writer_body = [&](int w) {
		tarvo_host::set_current_cpu(static_cast<unsigned int>(w));
		for (int n = 0; n < per_writer; n++) {
			if (w == 0 && n % 5 == 0) {
				// Interrupted between reserve and commit by a nested writer.
				std::string text = make_text(w, n);
				log_reservation res;
				log_record rec{ nullptr, nullptr, static_cast<u32>(text.size()) };
				if (!log_ring_reserve(&res, &t.ring, &rec)) {
					failures++;
					continue;
				}
				nested_attempts++;
				if (!write_stress_record(&t.ring, 100, n))
					failures++;
				memcpy(rec.text, text.data(), text.size());
				rec.info->text_len = static_cast<u16>(text.size());
				rec.info->writer_id = 0;
				log_ring_final_commit(&res);
			} else if (!write_stress_record(&t.ring, w, n)) {
				failures++;
			}
		}
	};

	std::atomic<long> reader_records{ 0 };
	std::atomic<long> reader_lost{ 0 };
	std::atomic<int> torn{ 0 };
	std::atomic<int> backwards{ 0 };
	auto reader_body = [&](int r) {
		tarvo_host::set_current_cpu(static_cast<unsigned int>(10 + r));
		u64 seq = 0;
		char buf[256];
		while (!done.load()) {
			log_record_info info;
			log_record rec{ &info, buf, sizeof(buf) };
			if (!log_ring_read_valid(&t.ring, seq, &rec))
				continue;
			if (info.seq < seq)
				backwards++;
			reader_lost += static_cast<long>(info.seq - seq);
			if (!text_is_sound(std::string(buf, info.text_len)))
				torn++;
			reader_records++;
			seq = info.seq + 1;
		}
	};

	std::vector<std::thread> threads;
	for (int r = 0; r < 2; r++)
		threads.emplace_back(reader_body, r);
	std::vector<std::thread> writer_threads;
	for (int w = 0; w < writers; w++)
		writer_threads.emplace_back(writer_body, w);
	for (auto& th : writer_threads)
		th.join();
	done = true;
	for (auto& th : threads)
		th.join();

	// Writers never wait for one another: a writer that finds the oldest
	// record still being written fails. A failed descriptor reservation
	// takes no sequence number; a failed text allocation leaves a record
	// without data, which readers skip.
	long attempts = static_cast<long>(writers) * per_writer + nested_attempts.load();
	long desc_failures = static_cast<long>(t.ring.reserve_failures);
	long text_failures = failures.load() - desc_failures;
	long total = attempts - desc_failures;
	EXPECT_GE(text_failures, 0);
	// On the host a writer thread can be descheduled while it holds a
	// reservation (in the kernel, interrupts are off there), so how many
	// writes fail depends on the scheduler and the number of cores: only
	// that some land is certain. The accounting below must hold whatever
	// the count.
	EXPECT_LT(failures.load(), attempts);
	EXPECT_EQ(log_ring_next_seq(&t.ring), static_cast<u64>(total));
	EXPECT_EQ(log_ring_next_reserve_seq(&t.ring), static_cast<u64>(total));
	EXPECT_EQ(torn.load(), 0);
	EXPECT_EQ(backwards.load(), 0);
	EXPECT_GT(reader_records.load(), 0);

	// What remains is a contiguous run of sound records ending at the newest.
	u64 first = log_ring_first_valid_seq(&t.ring);
	long skipped = 0;
	for (u64 seq = first; seq < static_cast<u64>(total); seq++) {
		u64 found = ~0ULL;
		std::string text = read_text(&t.ring, seq, &found);
		ASSERT_GE(found, seq);
		skipped += static_cast<long>(found - seq);
		seq = found;
		ASSERT_TRUE(text_is_sound(text)) << text;
	}
	EXPECT_LE(skipped, text_failures);
	EXPECT_EQ(tarvo_host::warnings(), 0);
}

} // namespace
} // namespace tarvo
