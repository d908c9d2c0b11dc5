// The boot-time move of the log to a larger ring: the sizes asked for by
// "log_buf_len" and by the CPU count, and the copy of what was stored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../kernel/printk/log_buffer.h"

namespace tarvo {
namespace {

std::vector<std::string> texts_since(log_ring* ring, u64 seq)
{
	std::vector<std::string> out;
	char buf[1024];
	log_record_info info;
	log_record rec{ &info, buf, sizeof(buf) };
	for (; log_ring_read_valid(ring, seq, &rec); seq = info.seq + 1)
		out.emplace_back(buf, info.text_len);
	return out;
}

TEST(LogBuffer, SizesAskedForOnTheCommandLine)
{
	const struct {
		const char* value;
		u64 wanted;
	} cases[] = {
		{ "1M", 1048576 },
		{ "100000", 0 }, // 131072 after rounding: not larger than the static ring
		{ "200K", 262144 },
		{ "3G", 1ULL << 31 },
	};
	for (const auto& c : cases) {
		log_buf_len_wanted = 0;
		char value[16];
		strcpy(value, c.value);
		EXPECT_EQ(log_buf_len_param(value), 0);
		EXPECT_EQ(log_buf_len_wanted, c.wanted) << c.value;
	}
	EXPECT_EQ(log_buf_len_param(nullptr), -EINVAL);
	log_buf_len_wanted = 0;
}

TEST(LogBuffer, SizesAskedForByManyCpus)
{
	log_buf_len_wanted = 0;
	log_buf_len_for_cpus(17); // 65536 extra bytes: not above the limit
	EXPECT_EQ(log_buf_len_wanted, 0u);
	u64 before = log_ring_next_reserve_seq(log_current_ring);
	log_buf_len_for_cpus(20); // 131072 + 19 * 4096, rounded up
	EXPECT_EQ(log_buf_len_wanted, 262144u);
	std::vector<std::string> lines = texts_since(log_current_ring, before);
	ASSERT_GE(lines.size(), 2u);
	EXPECT_EQ(lines[0], "printk: log_buf_len individual max cpu contribution: 4096 bytes");
	EXPECT_EQ(lines[1], "printk: log_buf_len total cpu_extra contributions: 77824 bytes");
	log_buf_len_wanted = 0;
}

TEST(LogBuffer, TheLargerRingTakesOverEveryRecord)
{
	for (int i = 0; i < 100; i++)
		pr_info("before the move %d\n", i);
	log_ring* old = log_current_ring;
	std::vector<std::string> stored = texts_since(old, log_ring_first_valid_seq(old));

	static std::vector<char> text(1 << 18);
	static std::vector<log_desc> descs(1 << 13);
	static std::vector<log_record_info> infos(1 << 13);
	static log_ring bigger;
	log_ring_init(&bigger, text.data(), 18, descs.data(), 13, infos.data());
	log_ring_switch(&bigger);

	EXPECT_EQ(log_current_ring, &bigger);
	EXPECT_EQ(log_buf_len_wanted, 0u);
	std::vector<std::string> moved = texts_since(&bigger, 0);
	ASSERT_GE(moved.size(), stored.size() + 2);
	for (size_t i = 0; i < stored.size(); i++)
		EXPECT_EQ(moved[i], stored[i]);
	EXPECT_EQ(moved[stored.size()], "printk: log_buf_len: 262144 bytes");
	EXPECT_EQ(moved[stored.size() + 1].rfind("printk: early log buf free: ", 0), 0u);
	EXPECT_EQ(log_text_area_length(), 262144u);
}

} // namespace
} // namespace tarvo
