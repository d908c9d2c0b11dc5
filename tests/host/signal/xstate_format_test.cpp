// The user XSAVE image of register sets: components come from the buffer
// when present and from the initial values otherwise, at their standard
// offsets whatever the buffer's format; images are refused for a foreign
// feature, a compacted or reserved header or reserved MXCSR bits, and
// read back into the buffer's own layout.
#include <gtest/gtest.h>

#include <asm/fpu.h>
#include <asm/fpu_regset.h>
#include <asm/xstate.h>

#include <cstring>
#include <vector>

namespace tarvo {
namespace {

constexpr unsigned int USER_SIZE = 2696; // x87..AVX-512 and protection keys, standard format
constexpr u64 USER_FEATURES = 0x2e7;	 // x87, SSE, AVX, AVX-512 (5-7), PKRU

struct format_fixture : ::testing::Test {
	std::vector<u8> regs = std::vector<u8>(4096);
	std::vector<u8> init = std::vector<u8>(4096);
	u8 sw[48] = { 0xe7, 0x02 };

	void SetUp() override
	{
		xstate_tables_reset();
		const struct {
			unsigned int nr;
			u32 offset, size;
		} rows[] = { { 2, 576, 256 }, { 5, 1088, 64 }, { 6, 1152, 512 }, { 7, 1664, 1024 }, { 9, 2688, 8 } };
		for (const auto& r : rows) {
			xstate_offset[r.nr] = r.offset;
			xstate_sizes[r.nr] = r.size;
		}
	}
	void TearDown() override { xstate_compacted = false; }

	void put64(std::vector<u8>& b, unsigned int off, u64 v) { memcpy(&b[off], &v, 8); }
	u64 get64(const u8* b, unsigned int off)
	{
		u64 v;
		memcpy(&v, b + off, 8);
		return v;
	}
};

TEST_F(format_fixture, CompactedBufferToStandardImage)
{
	xstate_compacted = true;
	u64 xcomp = (1ULL << 63) | USER_FEATURES;
	put64(regs, XSAVE_XCOMP_BV, xcomp);
	put64(regs, XSAVE_XSTATE_BV, 0x7); // x87, SSE, AVX present; AVX-512 and PKRU initial
	memset(&regs[32], 0x11, 128);	   // x87 registers
	memset(&regs[160], 0x22, 256);	   // XMM
	u32 avx_at = xfeature_offset(xcomp, 2);
	EXPECT_EQ(avx_at, 576u);
	memset(&regs[avx_at], 0x33, 256);
	memset(&init[32], 0x44, 128);
	std::vector<u8> out(USER_SIZE, 0xff);
	xstate_image_source src{ regs.data(), init.data(), USER_FEATURES, sw };
	xstate_to_user_format(out.data(), USER_SIZE, &src, ~0ULL, 0x55, xstate_copy_mode::xsave);
	EXPECT_EQ(out[32], 0x11);
	EXPECT_EQ(out[160], 0x22);
	EXPECT_EQ(out[576], 0x33);
	EXPECT_EQ(out[420], 0);	   // legacy padding
	EXPECT_EQ(out[464], 0xe7); // the software descriptor
	EXPECT_EQ(get64(out.data(), XSAVE_XSTATE_BV), 0x7u);
	EXPECT_EQ(get64(out.data(), XSAVE_XCOMP_BV), 0u);
	EXPECT_EQ(out[2688], 0); // PKRU absent from the header: not written

	// The FX image: x87 registers from the initial values when x87 is absent.
	put64(regs, XSAVE_XSTATE_BV, 0x2);
	std::vector<u8> fx(512, 0xff);
	xstate_to_user_format(fx.data(), 512, &src, ~0ULL, 0, xstate_copy_mode::fx);
	EXPECT_EQ(fx[32], 0x44);
	EXPECT_EQ(fx[160], 0x22);
	EXPECT_EQ(fx[500], 0);
}

TEST_F(format_fixture, ProtectionKeyValueIsReportedNotTheBuffers)
{
	put64(regs, XSAVE_XSTATE_BV, 0x203);
	regs[2688] = 0x77;
	std::vector<u8> out(USER_SIZE);
	xstate_image_source src{ regs.data(), init.data(), USER_FEATURES, sw };
	xstate_to_user_format(out.data(), USER_SIZE, &src, ~0ULL, 0x12345678, xstate_copy_mode::xsave);
	u32 pkru;
	memcpy(&pkru, &out[2688], 4);
	EXPECT_EQ(pkru, 0x12345678u);
}

TEST_F(format_fixture, ImagesRefusedBeforeAnythingChanges)
{
	std::vector<u8> image(USER_SIZE);
	put64(image, XSAVE_XSTATE_BV, 0x3);
	u32 mxcsr = 0x1f80;
	memcpy(&image[FXSAVE_MXCSR], &mxcsr, 4);
	struct row {
		unsigned int offset;
		u64 value;
	} rows[] = {
		{ XSAVE_XSTATE_BV, 0x3 | (1ULL << 3) }, // a feature the task may not use
		{ XSAVE_XCOMP_BV, 1ULL << 63 },		// compacted
		{ XSAVE_HDR_OFFSET + 40, 1 },		// reserved header bytes
	};
	regs[100] = 0x5a;
	for (const row& r : rows) {
		std::vector<u8> bad = image;
		put64(bad, r.offset, r.value);
		u32 pkru = 9;
		EXPECT_EQ(xstate_from_user_format(regs.data(), bad.data(), USER_FEATURES, 0xffbf, &pkru), -EINVAL);
		EXPECT_EQ(regs[100], 0x5a);
	}
	std::vector<u8> bad = image;
	mxcsr = 0x10000;
	memcpy(&bad[FXSAVE_MXCSR], &mxcsr, 4);
	EXPECT_EQ(xstate_from_user_format(regs.data(), bad.data(), USER_FEATURES, 0xffbf, nullptr), -EINVAL);
	EXPECT_EQ(regs[100], 0x5a);
}

TEST_F(format_fixture, ImageReadIntoCompactedBuffer)
{
	xstate_compacted = true;
	u64 xcomp = (1ULL << 63) | USER_FEATURES;
	put64(regs, XSAVE_XCOMP_BV, xcomp);
	put64(regs, XSAVE_XSTATE_BV, 0x800); // a supervisor bit survives
	std::vector<u8> image(USER_SIZE);
	put64(image, XSAVE_XSTATE_BV, 0x205);
	u32 mxcsr = 0x1f80;
	memcpy(&image[FXSAVE_MXCSR], &mxcsr, 4);
	memset(&image[32], 0x66, 128);
	memset(&image[576], 0x77, 256);
	u32 pkru_in = 0xabcd;
	memcpy(&image[2688], &pkru_in, 4);
	u32 pkru = 0;
	ASSERT_EQ(xstate_from_user_format(regs.data(), image.data(), USER_FEATURES, 0xffbf, &pkru), 0);
	EXPECT_EQ(regs[32], 0x66);
	EXPECT_EQ(regs[xfeature_offset(xcomp, 2)], 0x77);
	EXPECT_EQ(pkru, 0xabcdu);
	EXPECT_EQ(get64(regs.data(), XSAVE_XSTATE_BV), 0x800u | 0x205u);
}

} // namespace
} // namespace tarvo
