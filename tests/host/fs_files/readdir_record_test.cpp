#include <cstring>
#include <string>

#include "host_undef.h"

#include "../../../fs/readdir_internal.h"

#include <tarvo/errno.h>

using namespace tarvo;

namespace {

TEST(DirentRecord, LengthIsAlignedToEightBytes)
{
	// 19 bytes of header, the name and its NUL, rounded up.
	const struct {
		unsigned int namelen, reclen;
	} cases[] = {{1, 24}, {4, 24}, {5, 32}, {12, 32}, {13, 40}, {255, 280}};
	for (const auto& c : cases) {
		EXPECT_EQ(dirent_record_length(c.namelen), c.reclen) << c.namelen;
		EXPECT_EQ(dirent_record_length(c.namelen) % 8, 0u);
		EXPECT_GE(dirent_record_length(c.namelen), 19 + c.namelen + 1);
		EXPECT_GE(dirent_record_length(c.namelen), 18 + c.namelen + 2) << "the short form fits too";
	}
}

TEST(DirentRecord, NamesADirectoryMayNotHold)
{
	std::string longest(4095, 'a'), too_long(4096, 'a');
	EXPECT_EQ(dirent_name_check("ok", 2), 0);
	EXPECT_EQ(dirent_name_check(longest.data(), 4095), 0);
	EXPECT_EQ(dirent_name_check(too_long.data(), 4096), -EIO);
	EXPECT_EQ(dirent_name_check("", 0), -EIO);
	EXPECT_EQ(dirent_name_check("a/b", 3), -EIO);
}

} // namespace
