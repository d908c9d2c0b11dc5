// The user string copy: results against the plain definition at every
// alignment, and its edges: a terminator at a page's last byte before an
// unreadable page, a fault mid-string, a string of exactly the count, and
// how far it reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include <tarvo/errno.h>
#include <tarvo/util.h>

#include <asm/uaccess.h>

#include "seams.h"

using namespace tarvo;
using namespace mm_util_host;

namespace {

constexpr size_t PAGE = 4096;
constexpr char UNTOUCHED = '#';

// Three pages of user memory, all 'x'; a test makes parts of it fault.
class UserString : public ::testing::Test {
protected:
	void SetUp() override
	{
		mem = static_cast<char*>(std::aligned_alloc(PAGE, 3 * PAGE));
		reset();
	}
	void reset()
	{
		memset(mem, 'x', 3 * PAGE);
		memset(dst, UNTOUCHED, sizeof(dst));
		fault_start = fault_end = nullptr;
		faulting_reads = 0;
		highest_read = nullptr;
	}
	void TearDown() override
	{
		fault_start = fault_end = nullptr;
		std::free(mem);
	}
	// A string of len characters and its NUL at mem + offset.
	char* place(size_t offset, size_t len)
	{
		char* s = mem + offset;
		for (size_t i = 0; i < len; i++)
			s[i] = static_cast<char>('a' + i % 26);
		s[len] = '\0';
		return s;
	}
	void make_faulting(const char* from, const char* to)
	{
		fault_start = from;
		fault_end = to;
	}

	char* mem = nullptr;
	char dst[256];
};

TEST_F(UserString, MatchesTheDefinitionAtEveryAlignment)
{
	for (size_t align = 0; align < 8; align++) {
		for (size_t len = 0; len < 40; len++) {
			for (long count : {1L, 7L, 8L, 9L, 16L, 23L, 39L, 64L}) {
				reset();
				const char* s = place(PAGE + align, len);
				const long got = strncpy_from_user(dst, s, count);
				const long want = std::min(static_cast<long>(len), count);
				ASSERT_EQ(got, want) << "align " << align << " len " << len << " count " << count;
				EXPECT_EQ(memcmp(dst, s, static_cast<size_t>(want)), 0);
				if (static_cast<long>(len) < count) {
					EXPECT_EQ(dst[len], '\0');
				}
				// Nothing is stored past the count.
				EXPECT_EQ(dst[count], UNTOUCHED) << "align " << align << " len " << len;
			}
		}
	}
}

// A string of exactly count characters: count comes back and the
// destination is not terminated.
TEST_F(UserString, ExactlyTheCountIsNotTerminated)
{
	const char* s = place(PAGE + 3, 20);
	EXPECT_EQ(strncpy_from_user(dst, s, 20), 20);
	EXPECT_EQ(memcmp(dst, s, 20), 0);
	EXPECT_EQ(dst[20], UNTOUCHED);
	EXPECT_EQ(strncpy_from_user(dst, s, 21), 20);
	EXPECT_EQ(dst[20], '\0');
}

// The terminator is the last byte of a readable page and the next page
// faults: the string is found and the unreadable page never touched.
TEST_F(UserString, NulAtThePageEndBeforeAnUnreadablePage)
{
	make_faulting(mem + 2 * PAGE, mem + 3 * PAGE);
	for (size_t len : {0UL, 1UL, 5UL, 7UL, 8UL, 13UL, 64UL, 200UL}) {
		const char* s = place(2 * PAGE - 1 - len, len);
		EXPECT_EQ(strncpy_from_user(dst, s, sizeof(dst)), static_cast<long>(len)) << len;
		EXPECT_EQ(memcmp(dst, s, len + 1), 0);
		EXPECT_EQ(faulting_reads, 0UL) << len;
		EXPECT_LT(highest_read, mem + 2 * PAGE);
	}
}

// A string running into an unreadable page before any terminator, at every
// distance from the page end: -EFAULT, with what could be read copied.
TEST_F(UserString, FaultMidStringGivesEfault)
{
	make_faulting(mem + 2 * PAGE, mem + 3 * PAGE);
	for (size_t before = 1; before < 20; before++) {
		const char* s = mem + 2 * PAGE - before;
		EXPECT_EQ(strncpy_from_user(dst, s, sizeof(dst)), -EFAULT) << before;
		EXPECT_EQ(memcmp(dst, s, before), 0);
	}
	// The whole string unreadable.
	EXPECT_EQ(strncpy_from_user(dst, mem + 2 * PAGE + 10, sizeof(dst)), -EFAULT);
	EXPECT_EQ(strncpy_from_user(dst, nullptr, sizeof(dst)), -EFAULT);
}

// A fault inside a page (not at its end) under a word read: the copy
// falls back to bytes and still finds a terminator before it.
TEST_F(UserString, WordReadFaultFallsBackToBytes)
{
	const char* s = place(PAGE, 10);
	make_faulting(s + 12, s + 100);
	EXPECT_EQ(strncpy_from_user(dst, s, sizeof(dst)), 10);
	EXPECT_STREQ(dst, s);
	make_faulting(s + 10, s + 100); // the terminator itself unreadable
	EXPECT_EQ(strncpy_from_user(dst, s, sizeof(dst)), -EFAULT);
	EXPECT_EQ(memcmp(dst, s, 10), 0);
}

// The cost follows the length: a short string is read up to the word
// holding its terminator, however large the count.
TEST_F(UserString, ReadsNoFurtherThanTheTerminatorsWord)
{
	const char* s = place(PAGE + 1, 5);
	EXPECT_EQ(strncpy_from_user(dst, s, sizeof(dst)), 5);
	EXPECT_LE(highest_read, s + 7);
}

TEST_F(UserString, NoCountReadsNothing)
{
	const char* s = place(PAGE, 5);
	EXPECT_EQ(strncpy_from_user(dst, s, 0), 0);
	EXPECT_EQ(strncpy_from_user(dst, s, -4), 0);
	EXPECT_EQ(highest_read, nullptr);
	EXPECT_EQ(dst[0], UNTOUCHED);
}

} // namespace
