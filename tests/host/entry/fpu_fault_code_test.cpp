// The signal code from a saved legacy area: x87 traps use the status word
// against the control word's masks, SIMD traps MXCSR's flags against its
// own mask bits.
#include <gtest/gtest.h>

#include <cstring>

#include <asm/fpu.h>

namespace tarvo {
namespace {

TEST(FpuFaultCode, FirstUnmaskedPendingException)
{
	struct row {
		int trap;
		u16 cwd, swd;
		u32 mxcsr;
		int code;
	} rows[] = {
		{ 16, 0x037b, 0x0004, 0, 3 },	       // divide by zero unmasked and pending
		{ 16, 0x037f, 0x0004, 0, 0 },	       // masked: spurious
		{ 16, 0x0340, 0x0001, 0, 7 },	       // invalid operation
		{ 16, 0x0340, 0x0028, 0, 4 },	       // overflow before precision
		{ 16, 0x0340, 0x0010, 0, 5 },	       // underflow
		{ 16, 0x0340, 0x0002, 0, 5 },	       // denormal
		{ 16, 0x0340, 0x0020, 0, 6 },	       // precision
		{ 19, 0, 0, 0x1f80 | 0x0004, 0 },      // all masked
		{ 19, 0, 0, (0x1f80 & ~0x0200) | 0x0004, 3 },
		{ 19, 0, 0, (0x1f80 & ~0x0080) | 0x0001, 7 },
		{ 19, 0, 0, 0x0000 | 0x0020, 6 },
	};
	for (const row& r : rows) {
		u8 area[FXSAVE_SIZE] = {};
		std::memcpy(area + FXSAVE_CWD, &r.cwd, 2);
		std::memcpy(area + FXSAVE_SWD, &r.swd, 2);
		std::memcpy(area + FXSAVE_MXCSR, &r.mxcsr, 4);
		EXPECT_EQ(fpu_fault_code(area, r.trap), r.code) << r.trap << " " << std::hex << r.cwd << " " << r.swd << " " << r.mxcsr;
	}
}

} // namespace
} // namespace tarvo
