// String and memory primitives.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tarvo/ctype.h>
#include <tarvo/string.h>

#include "tarvo_host.h"

namespace {

TEST(String, SizedStrscpy)
{
	char d[16];
	EXPECT_EQ(tarvo::sized_strscpy(d, "hello", 6), 5);
	EXPECT_STREQ(d, "hello");
	EXPECT_EQ(tarvo::sized_strscpy(d, "hello", 5), -7);
	EXPECT_STREQ(d, "hell");
	std::memset(d, 'X', sizeof(d));
	EXPECT_EQ(tarvo::sized_strscpy(d, "hello", 0), -7);
	EXPECT_EQ(d[0], 'X');
	long before = tarvo_host::warnings();
	EXPECT_EQ(tarvo::sized_strscpy(d, "hello", 0x80000000UL), -7);
	EXPECT_EQ(tarvo_host::warnings(), before + 1);
	EXPECT_EQ(tarvo::strscpy(d, "exactly fifteen"), 15);
	EXPECT_EQ(tarvo::strscpy(d, "sixteen chars!!!"), -7);
	EXPECT_STREQ(d, "sixteen chars!!");
}

TEST(String, SizedStrscpyEveryLengthAndAlignment)
{
	// Word and byte paths agree, and nothing at or past dest + size changes.
	alignas(8) char src[64];
	for (int i = 0; i < 63; i++)
		src[i] = static_cast<char>('a' + i % 26);
	for (size_t off = 0; off < 8; off++) {
		for (size_t len = 0; len < 40; len++) {
			for (size_t size = 1; size < 48; size++) {
				std::string s(src + off, len);
				char dst[64];
				std::memset(dst, '#', sizeof(dst));
				alignas(8) char in[64];
				std::memcpy(in + off, s.c_str(), len + 1);
				ssize_t r = tarvo::sized_strscpy(dst, in + off, size);
				if (len < size) {
					ASSERT_EQ(r, static_cast<ssize_t>(len));
					ASSERT_STREQ(dst, s.c_str());
				} else {
					ASSERT_EQ(r, -7);
					ASSERT_EQ(std::string(dst), s.substr(0, size - 1));
				}
				for (size_t k = size; k < sizeof(dst); k++)
					ASSERT_EQ(dst[k], '#') << off << " " << len << " " << size;
			}
		}
	}
}

TEST(String, CopyAndAppend)
{
	char d[16];
	std::memset(d, 'X', sizeof(d));
	tarvo::strncpy(d, "ab", 5);
	EXPECT_EQ(std::memcmp(d, "ab\0\0\0X", 6), 0);
	std::memset(d, 'X', sizeof(d));
	tarvo::strncpy(d, "abcdef", 3);
	EXPECT_EQ(std::memcmp(d, "abcX", 4), 0);

	std::strcpy(d, "xy");
	EXPECT_EQ(tarvo::strlcat(d, "abc", 4), 5u);
	EXPECT_STREQ(d, "xya");
	std::strcpy(d, "xy");
	EXPECT_EQ(tarvo::strlcat(d, "abc", 16), 5u);
	EXPECT_STREQ(d, "xyabc");
	// A destination not terminated within size is refused, not overrun.
	char full[4] = {'a', 'b', 'c', 'd'};
	long before = tarvo_host::warnings();
	EXPECT_EQ(tarvo::strlcat(full, "zz", 4), 6u);
	EXPECT_EQ(tarvo_host::warnings(), before + 1);
	EXPECT_EQ(std::memcmp(full, "abcd", 4), 0);

	std::strcpy(d, "ab");
	tarvo::strncat(d, "cdef", 0);
	EXPECT_STREQ(d, "ab");
	tarvo::strncat(d, "cdef", 2);
	EXPECT_STREQ(d, "abcd");
	tarvo::strcat(d, "!");
	EXPECT_STREQ(d, "abcd!");
	EXPECT_EQ(tarvo::stpcpy(d, "xyz"), d + 3);
	EXPECT_STREQ(tarvo::strcpy(d, "q"), "q");
}

TEST(String, Compare)
{
	EXPECT_EQ(tarvo::strcmp("a", "b"), -1);
	EXPECT_EQ(tarvo::strcmp("b", "a"), 1);
	EXPECT_EQ(tarvo::strcmp("abc", "abc"), 0);
	EXPECT_EQ(tarvo::strcmp("\xff", "a"), 1);
	EXPECT_EQ(tarvo::strncmp("abcx", "abcy", 3), 0);
	EXPECT_EQ(tarvo::strncmp("abcx", "abcy", 4), -1);
	EXPECT_EQ(tarvo::strncmp("a", "b", 0), 0);
	EXPECT_EQ(tarvo::strcasecmp("ABC", "abd"), -1);
	EXPECT_EQ(tarvo::strcasecmp("\xc9", "\xe9"), 0);
	EXPECT_EQ(tarvo::strncasecmp("ABX", "aby", 2), 0);
	EXPECT_EQ(tarvo::strncasecmp("a", "b", 0), 0);
	EXPECT_EQ(tarvo::strcasecmp("ab", "a"), 'b');
	const char x[] = "0123456789abcdefXYZ";
	const char y[] = "0123456789abcdefXYz";
	EXPECT_EQ(tarvo::memcmp(x, y, sizeof(x)), 'Z' - 'z');
	EXPECT_EQ(tarvo::memcmp(x, y, 18), 0);
	EXPECT_EQ(tarvo::bcmp(x, y, 19), 'Z' - 'z');
}

TEST(String, Search)
{
	const char s[] = "hello world";
	EXPECT_EQ(tarvo::strchr(s, 'o'), s + 4);
	EXPECT_EQ(tarvo::strchr(s, 0), s + 11);
	EXPECT_EQ(tarvo::strchr(s, 'z'), nullptr);
	EXPECT_EQ(tarvo::strrchr(s, 'o'), s + 7);
	EXPECT_EQ(tarvo::strrchr(s, 0), s + 11);
	EXPECT_EQ(tarvo::strchrnul(s, 'z'), s + 11);
	EXPECT_EQ(tarvo::strnchr(s, 4, 'o'), nullptr);
	EXPECT_EQ(tarvo::strnchr(s, 5, 'o'), s + 4);
	const char ab[] = "ab";
	EXPECT_EQ(tarvo::strnchr(ab, 5, 0), ab + 2);
	EXPECT_EQ(tarvo::strnchr_or_end(s, 3, 'o'), s + 3);
	EXPECT_EQ(tarvo::strnchr_or_end(ab, 9, 'z'), ab + 2);
	EXPECT_EQ(tarvo::strspn("aabbc", "ab"), 4u);
	EXPECT_EQ(tarvo::strcspn("aabbc", "c"), 4u);
	EXPECT_EQ(tarvo::strpbrk(s, "wr"), s + 6);
	EXPECT_EQ(tarvo::strpbrk(s, "xyz"), nullptr);
	EXPECT_EQ(tarvo::strstr(s, ""), s);
	EXPECT_EQ(tarvo::strstr(s, "world"), s + 6);
	EXPECT_EQ(tarvo::strstr(s, "worlds"), nullptr);
	const char h[] = "abcdef";
	EXPECT_EQ(tarvo::strnstr(h, "cd", 4), h + 2);
	EXPECT_EQ(tarvo::strnstr(h, "cd", 3), nullptr);
	EXPECT_EQ(tarvo::strlen(s), 11u);
	EXPECT_EQ(tarvo::strnlen(s, 4), 4u);
	EXPECT_EQ(tarvo::strnlen(s, 40), 11u);
}

TEST(String, Strsep)
{
	char text[] = "a,,b";
	char* p = text;
	std::vector<std::string> fields;
	while (char* f = tarvo::strsep(&p, ","))
		fields.emplace_back(f);
	EXPECT_EQ(fields, (std::vector<std::string>{"a", "", "b"}));
	EXPECT_EQ(p, nullptr);
	EXPECT_EQ(tarvo::strsep(&p, ","), nullptr);
}

TEST(String, MemorySearch)
{
	std::vector<unsigned char> page(4096, 0);
	EXPECT_EQ(tarvo::memchr_inv(page.data(), 0, page.size()), nullptr);
	page[4095] = 1;
	EXPECT_EQ(tarvo::memchr_inv(page.data(), 0, page.size()), page.data() + 4095);
	for (size_t off = 0; off < 9; off++) {
		for (size_t len = 1; len < 40; len++) {
			std::vector<unsigned char> v(64, 7);
			v[off + len - 1] = 8;
			ASSERT_EQ(tarvo::memchr_inv(v.data() + off, 7, len), v.data() + off + len - 1);
			v[off + len - 1] = 7;
			ASSERT_EQ(tarvo::memchr_inv(v.data() + off, 7, len), nullptr);
		}
	}
	char a[] = "abc";
	EXPECT_EQ(tarvo::memscan(a, 'z', 3), a + 3);
	EXPECT_EQ(tarvo::memchr(a, 'z', 3), nullptr);
	EXPECT_EQ(tarvo::memchr(a, 'c', 3), a + 2);
	EXPECT_EQ(tarvo::memscan(a, 'b', 3), a + 1);
}

TEST(String, BlockCopyAndFill)
{
	char buf[16] = "0123456789";
	tarvo::memmove(buf + 2, buf, 5);
	EXPECT_STREQ(buf, "0101234789");
	tarvo::memmove(buf, buf + 2, 5);
	EXPECT_STREQ(buf, "0123434789");
	tarvo::memset(buf, 'z', 3);
	EXPECT_EQ(std::string(buf, 3), "zzz");
	tarvo::memcpy(buf, "ab", 2);
	EXPECT_EQ(std::string(buf, 3), "abz");
}

TEST(String, CharacterClasses)
{
	// Compare the table with the Latin-1 classes the C library reports in
	// the "C" locale for ASCII, and spot-check the upper half.
	for (int c = 0; c < 128; c++) {
		ASSERT_EQ(tarvo::isdigit(c), std::isdigit(c) != 0) << c;
		ASSERT_EQ(tarvo::isspace(c), std::isspace(c) != 0) << c;
		ASSERT_EQ(tarvo::isupper(c), std::isupper(c) != 0) << c;
		ASSERT_EQ(tarvo::islower(c), std::islower(c) != 0) << c;
		ASSERT_EQ(tarvo::ispunct(c), std::ispunct(c) != 0) << c;
		ASSERT_EQ(tarvo::iscntrl(c), std::iscntrl(c) != 0) << c;
		ASSERT_EQ(tarvo::isxdigit(c), std::isxdigit(c) != 0) << c;
		ASSERT_EQ(tarvo::isprint(c), std::isprint(c) != 0) << c;
		ASSERT_EQ(tarvo::tolower(c), std::tolower(c)) << c;
	}
	EXPECT_TRUE(tarvo::isspace(0xa0));
	EXPECT_TRUE(tarvo::isprint(0xa0));
	EXPECT_FALSE(tarvo::isprint(0x85));
	EXPECT_TRUE(tarvo::isupper(0xc9));
	EXPECT_TRUE(tarvo::ispunct(0xd7));
	EXPECT_TRUE(tarvo::islower(0xdf));
	EXPECT_EQ(tarvo::tolower(0xc9), 0xe9);
	EXPECT_EQ(tarvo::tolower(0xd7), 0xd7);
}

} // namespace
