// Name buffers: the inline/whole-object boundary, the length limit, empty
// names and faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/namei.h>
#include <tarvo/util.h>

#include <asm/uaccess.h>

#include "tarvo_host.h"

using namespace tarvo;

namespace fs_names_host {
const char* fault_start;
const char* fault_end;
const char* highest_read;
} // namespace fs_names_host

namespace {

// A string in "user memory": a copy may read whole pieces past its NUL, as
// it does from a user page, so the text sits at the start of a larger area.
class user_text {
public:
	explicit user_text(const std::string& text) : mem(text.size() + 2 * PATH_NAME_MAX, '\0')
	{
		std::copy(text.begin(), text.end(), mem.begin());
	}
	const char* c_str() const { return mem.data(); }
	char* data() { return mem.data(); }

private:
	std::vector<char> mem;
};

class NameBuffers : public ::testing::Test {
protected:
	void SetUp() override
	{
		names_cache_init();
		fs_names_host::fault_start = fs_names_host::fault_end = nullptr;
		live_before = tarvo_host::live_allocations();
	}
	void TearDown() override
	{
		tarvo_host::fail_allocations(0);
		fs_names_host::fault_start = fs_names_host::fault_end = nullptr;
		EXPECT_EQ(tarvo_host::live_allocations(), live_before) << "leaked";
	}
	long live_before = 0;
};

struct length_case {
	size_t chars;
	long error; // 0: the copy succeeds
	bool inline_storage;
};

TEST_F(NameBuffers, LengthsAroundTheInlineCapacityAndTheLimit)
{
	const length_case cases[] = {
		{1, 0, true},
		{PATH_NAME_INLINE - 1, 0, true},  // fits with its NUL
		{PATH_NAME_INLINE, 0, false},	  // takes the second copy
		{PATH_NAME_MAX - 1, 0, false},	  // the longest name
		{PATH_NAME_MAX, -ENAMETOOLONG, false}, // no NUL within the limit
		{PATH_NAME_MAX + 100, -ENAMETOOLONG, false},
	};
	for (const length_case& c : cases) {
		std::string text(c.chars, 'a');
		user_text user(text);
		path_name* name = name_from_user(user.c_str());
		if (c.error) {
			ASSERT_TRUE(IS_ERR(name)) << c.chars;
			EXPECT_EQ(PTR_ERR(name), c.error) << c.chars;
			continue;
		}
		ASSERT_FALSE(IS_ERR(name)) << c.chars << " " << PTR_ERR(name);
		EXPECT_EQ(std::string(name->pn_chars), text);
		EXPECT_EQ(name->pn_user, user.c_str());
		EXPECT_EQ(name->pn_refs, 1);
		bool is_inline = name->pn_chars == reinterpret_cast<const char*>(name + 1);
		EXPECT_EQ(is_inline, c.inline_storage) << c.chars;
		putname(name);
	}
}

TEST_F(NameBuffers, EmptyNameNeedsTheEmptyPathFlag)
{
	user_text empty("");
	EXPECT_EQ(PTR_ERR(name_from_user(empty.c_str())), -ENOENT);
	EXPECT_EQ(PTR_ERR(name_from_user_at(empty.c_str(), AT_SYMLINK_NOFOLLOW)), -ENOENT);
	path_name* name = name_from_user_at(empty.c_str(), AT_EMPTY_NAME);
	ASSERT_FALSE(IS_ERR(name));
	EXPECT_STREQ(name->pn_chars, "");
	putname(name);
}

TEST_F(NameBuffers, FaultsGiveEfault)
{
	EXPECT_EQ(PTR_ERR(name_from_user(nullptr)), -EFAULT);
	// A name running into an unreadable range before its NUL.
	user_text user(std::string(100, 'b'));
	fs_names_host::fault_start = user.c_str() + 50;
	fs_names_host::fault_end = user.c_str() + 101;
	EXPECT_EQ(PTR_ERR(name_from_user(user.c_str())), -EFAULT);
	// A name whose NUL comes before the unreadable range is fine.
	user.data()[20] = '\0';
	path_name* name = name_from_user(user.c_str());
	ASSERT_FALSE(IS_ERR(name));
	EXPECT_EQ(std::string(name->pn_chars), std::string(20, 'b'));
	putname(name);
	// A long name faulting in its second copy.
	user_text long_user(std::string(PATH_NAME_INLINE + 10, 'c'));
	fs_names_host::fault_start = long_user.c_str() + PATH_NAME_INLINE + 5;
	fs_names_host::fault_end = long_user.c_str() + PATH_NAME_INLINE + 11;
	EXPECT_EQ(PTR_ERR(name_from_user(long_user.c_str())), -EFAULT);
}

// The copy's cost follows the name: a short name is read up to the word
// holding its NUL, not a page of user memory after it.
TEST_F(NameBuffers, ShortNameReadsNoFurtherThanItsNul)
{
	user_text user("/etc/passwd");
	fs_names_host::highest_read = nullptr;
	path_name* name = name_from_user(user.c_str());
	ASSERT_FALSE(IS_ERR(name));
	EXPECT_STREQ(name->pn_chars, "/etc/passwd");
	EXPECT_LT(fs_names_host::highest_read, user.c_str() + 16);
	putname(name);
}

TEST_F(NameBuffers, AllocationFailuresGiveEnomemAndLeakNothing)
{
	tarvo_host::fail_allocations(1);
	user_text short_user("abc");
	EXPECT_EQ(PTR_ERR(name_from_user(short_user.c_str())), -ENOMEM);
	user_text long_user(std::string(PATH_NAME_INLINE + 10, 'c'));
	tarvo_host::fail_allocations(2); // the separate header
	EXPECT_EQ(PTR_ERR(name_from_user(long_user.c_str())), -ENOMEM);
	tarvo_host::fail_allocations(0);
}

TEST_F(NameBuffers, KernelNames)
{
	path_name* name = getname_kernel("/init");
	ASSERT_FALSE(IS_ERR(name));
	EXPECT_STREQ(name->pn_chars, "/init");
	EXPECT_EQ(name->pn_user, nullptr);
	putname(name);

	std::string longest(PATH_NAME_MAX - 1, 'k');
	name = getname_kernel(longest.c_str());
	ASSERT_FALSE(IS_ERR(name));
	EXPECT_EQ(std::string(name->pn_chars), longest);
	putname(name);

	std::string too_long(PATH_NAME_MAX, 'k');
	EXPECT_EQ(PTR_ERR(getname_kernel(too_long.c_str())), -ENAMETOOLONG);
}

TEST_F(NameBuffers, SharedReferencesFreeOnTheLast)
{
	path_name* name = getname_kernel("a/b");
	ASSERT_FALSE(IS_ERR(name));
	name_get(name);
	putname(name);
	EXPECT_STREQ(name->pn_chars, "a/b");
	putname(name);
	long warnings = tarvo_host::warnings();
	putname(ERR_PTR<path_name>(-ENOENT)); // ignored
	putname(nullptr);
	EXPECT_EQ(tarvo_host::warnings(), warnings);
}

TEST_F(NameBuffers, UserStringCopyStopsAtTheNul)
{
	char dst[16];
	user_text hello("hello");
	EXPECT_EQ(strncpy_from_user(dst, hello.c_str(), sizeof(dst)), 5);
	EXPECT_STREQ(dst, "hello");
	user_text longer("0123456789abcdefXYZ");
	EXPECT_EQ(strncpy_from_user(dst, longer.c_str(), 16), 16);
	EXPECT_EQ(strncpy_from_user(dst, nullptr, 16), -EFAULT);
}

} // namespace
