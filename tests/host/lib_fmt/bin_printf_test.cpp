// Binary capture and rendering give the same text as direct formatting.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <tarvo/err.h>
#include <tarvo/sprintf.h>

namespace {

struct Both {
	std::string direct;
	std::string rendered;
	int words;
};

Both run(const char* fmt, ...)
{
	char a[256], b[256];
	unsigned int words[64];
	va_list args, copy;
	va_start(args, fmt);
	va_copy(copy, args);
	tarvo::vsnprintf(a, sizeof(a), fmt, args);
	int n = tarvo::vbin_printf(words, 64, fmt, copy);
	va_end(copy);
	va_end(args);
	tarvo::bstr_printf(b, sizeof(b), fmt, words);
	return {a, b, n};
}

TEST(BinPrintf, RoundTripMatchesDirectFormatting)
{
	const unsigned char ip[4] = {10, 1, 2, 3};
	const unsigned char bytes[3] = {0xde, 0xad, 0xbe};
	const Both cases[] = {
		run("%d %u %x %lld %hhd %hd %zu %c", -5, 7u, 0xabcu, -1234567890123LL, 300, -2, static_cast<size_t>(9), 'q'),
		run("[%s] [%10s] [%-4s] [%.2s]", "hello", "r", "l", "trunc"),
		run("%s|%s", static_cast<char*>(nullptr), reinterpret_cast<char*>(8)),
		run("%*d|%-*d|%.*s", 5, 1, 4, 2, 3, "abcdef"),
		run("%pI4 %*ph %px %pe", ip, 3, bytes, reinterpret_cast<void*>(0x1234), tarvo::ERR_PTR(-2)),
		run("%16pI4|%pS", ip, reinterpret_cast<void*>(0xffffffff81000000)),
		run("100%% literal %c%c", 'o', 'k'),
	};
	for (const Both& c : cases)
		EXPECT_EQ(c.rendered, c.direct);
}

TEST(BinPrintf, LayoutAndSizeNeeded)
{
	unsigned int words[8] = {};
	// char (1 byte), short at 2, int at 4, 64-bit at the next 4-byte boundary.
	EXPECT_EQ(tarvo::bprintf(words, 8, "%c%hd%d%lld", 'a', static_cast<short>(2), 3, 4LL), 4);
	const unsigned char* b = reinterpret_cast<const unsigned char*>(words);
	EXPECT_EQ(b[0], 'a');
	EXPECT_EQ(b[2], 2);
	EXPECT_EQ(b[4], 3);
	EXPECT_EQ(b[8], 4);
	// A capture larger than the buffer reports the words it needs and
	// stores nothing past the end.
	unsigned int small[2] = {0, 0x11111111};
	EXPECT_EQ(tarvo::bprintf(small, 1, "%s", "abcdefgh"), 3);
	EXPECT_EQ(small[1], 0x11111111u);
}

} // namespace
