// Formatted strings in allocated memory, and error names.
#include <cstring>

#include <gtest/gtest.h>

#include <tarvo/errname.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>

#include "tarvo_host.h"

namespace {

TEST(Kasprintf, AllocatesExactly)
{
	long live = tarvo_host::live_allocations();
	char* s = tarvo::kasprintf(tarvo::GFP_KERNEL, "%s-%d", "dev", 7);
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "dev-7");
	EXPECT_EQ(tarvo::ksize(s), 6u);
	tarvo::kfree(s);
	char* empty = tarvo::kasprintf(tarvo::GFP_KERNEL, "%s", "");
	ASSERT_NE(empty, nullptr);
	EXPECT_EQ(tarvo::ksize(empty), 1u);
	tarvo::kfree(empty);
	tarvo_host::fail_allocations(1);
	EXPECT_EQ(tarvo::kasprintf(tarvo::GFP_KERNEL, "x"), nullptr);
	tarvo_host::fail_allocations(0);
	EXPECT_EQ(tarvo_host::live_allocations(), live);
}

const char* kvconst(const char* fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	const char* s = tarvo::kvasprintf_const(tarvo::GFP_KERNEL, fmt, args);
	va_end(args);
	return s;
}

TEST(Kasprintf, ConstVariantFormats)
{
	// Without the memory manager's constant-aware duplicate every result
	// is a fresh copy.
	const char* s = kvconst("%s", "name");
	EXPECT_STREQ(s, "name");
	tarvo::kfree(s);
	s = kvconst("n%d", 3);
	EXPECT_STREQ(s, "n3");
	tarvo::kfree(s);
}

TEST(Errname, Names)
{
	EXPECT_STREQ(tarvo::errname(-12), "-ENOMEM");
	EXPECT_STREQ(tarvo::errname(12), "ENOMEM");
	EXPECT_EQ(tarvo::errname(0), nullptr);
	EXPECT_EQ(tarvo::errname(41), nullptr);
	EXPECT_EQ(tarvo::errname(-58), nullptr);
	EXPECT_EQ(tarvo::errname(-520), nullptr);
	EXPECT_EQ(tarvo::errname(-1000), nullptr);
	EXPECT_EQ(tarvo::errname(-134), nullptr);
	EXPECT_EQ(tarvo::errname(-531), nullptr);
	EXPECT_STREQ(tarvo::errname(-517), "-EPROBE_DEFER");
	EXPECT_STREQ(tarvo::errname(-11), "-EAGAIN");
	EXPECT_STREQ(tarvo::errname(-35), "-EDEADLK");
	EXPECT_STREQ(tarvo::errname(-95), "-EOPNOTSUPP");
	EXPECT_STREQ(tarvo::errname(-133), "-EHWPOISON");
	EXPECT_STREQ(tarvo::errname(-530), "-ERECALLCONFLICT");
	EXPECT_STREQ(tarvo::errname(-2147483647 - 1), nullptr);
}

TEST(Errname, AgreesWithPythonErrno)
{
	// The C library's own list of names for the user-visible numbers.
	FILE* f = popen("python3 -c 'import errno\nfor n in range(1,134):\n if n in errno.errorcode: print(n, errno.errorcode[n])' "
			"2>/dev/null",
			"r");
	if (!f)
		GTEST_SKIP();
	int n;
	char name[64];
	int checked = 0;
	while (std::fscanf(f, "%d %63s", &n, name) == 2) {
		const char* ours = tarvo::errname(n);
		if (!ours)
			continue;
		// Aliases share a number; either spelling is the system's own.
		if (std::strcmp(ours, name) != 0 && n != 11 && n != 35 && n != 95)
			ADD_FAILURE() << n << " " << ours << " " << name;
		checked++;
	}
	pclose(f);
	if (checked == 0)
		GTEST_SKIP() << "python3 not available";
	EXPECT_GT(checked, 120);
}

} // namespace
