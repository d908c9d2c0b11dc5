// The initial stack image, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tarvo/binfmts.h>
#include <tarvo/errno.h>
#include <vector>

using namespace tarvo;

namespace {

// The string block at the top of a pretend stack.
struct Strings {
	u64 base;
	std::string bytes;
};

long strings_len(void* ctx, u64 addr)
{
	auto* s = static_cast<Strings*>(ctx);
	if (addr < s->base || addr >= s->base + s->bytes.size())
		return -EFAULT;
	return static_cast<long>(strlen(s->bytes.data() + (addr - s->base)) + 1);
}

u64 word_at(const std::vector<u8>& image, u64 sp, u64 addr)
{
	u64 v;
	memcpy(&v, image.data() + (addr - sp), 8);
	return v;
}

TEST(StackImage, LayoutMatchesByteForByte)
{
	Strings s;
	s.bytes = std::string("prog\0-v\0HOME=/\0TERM=tarvo\0/init\0", 32);
	s.base = 0x7ffffffde000 - s.bytes.size();
	const u8 random[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
	const auxv_pair auxv[] = {{AT_PAGESZ, 4096}, {AT_RANDOM, 0}, {AT_PLATFORM, 0}, {AT_EXECFN, 0x7ffffffde000 - 6},
				  {AT_NULL, 0}};
	for (u64 top : {s.base - 0x10, s.base - 0x37}) {
		stack_plan plan = {s.base, top, 2, 2, random, auxv, 5, strings_len, &s};
		std::vector<u8> image(4096);
		u64 sp = 0, arg_end = 0, env_end = 0;
		long len = stack_image_build(plan, image.data(), image.size(), &sp, &arg_end, &env_end);
		ASSERT_GT(len, 0);
		EXPECT_EQ(static_cast<u64>(len), top - sp);
		EXPECT_EQ(sp % 16, 0u);

		// Build the expected image independently.
		const u64 platform = top - 7, rnd = platform - 16;
		std::vector<u64> words = {2, s.base, s.base + 5, 0, s.base + 8, s.base + 15, 0,
					  AT_PAGESZ, 4096, AT_RANDOM, rnd, AT_PLATFORM, platform,
					  AT_EXECFN, 0x7ffffffde000 - 6, AT_NULL, 0};
		std::vector<u8> want(top - sp, 0);
		memcpy(want.data(), words.data(), words.size() * 8);
		ASSERT_LE(sp + words.size() * 8, rnd) << "tables overlap the random bytes";
		EXPECT_LT(rnd - (sp + words.size() * 8), 16u) << "gap above the vector";
		memcpy(want.data() + (rnd - sp), random, 16);
		memcpy(want.data() + (platform - sp), "x86_64", 7);
		image.resize(len);
		EXPECT_EQ(image, want);
		EXPECT_EQ(arg_end, s.base + 8);
		EXPECT_EQ(env_end, s.base + 26);
		EXPECT_EQ(word_at(image, sp, sp), 2u);
	}
}

TEST(StackImage, BadStringsAndSmallBuffersFail)
{
	Strings s;
	s.bytes = std::string("a\0", 2);
	s.base = 0x10000;
	const u8 random[16] = {};
	const auxv_pair auxv[] = {{AT_NULL, 0}};
	std::vector<u8> image(4096);
	u64 sp, a, e;
	// Three arguments where only one string exists: the walk leaves the block.
	stack_plan plan = {s.base, s.base - 16, 3, 0, random, auxv, 1, strings_len, &s};
	EXPECT_EQ(stack_image_build(plan, image.data(), image.size(), &sp, &a, &e), -EINVAL);
	plan.argc = 1;
	EXPECT_EQ(stack_image_build(plan, image.data(), 32, &sp, &a, &e), -E2BIG);
	EXPECT_GT(stack_image_build(plan, image.data(), image.size(), &sp, &a, &e), 0);
}

} // namespace
