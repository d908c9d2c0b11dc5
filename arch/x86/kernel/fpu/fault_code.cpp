// The floating-point signal code of an x87 or SIMD exception: the first
// unmasked pending exception, by the status (and control) words the trap
// saved.
#include <asm/fpu.h>
#include <tarvo/string.h>

namespace tarvo {

int fpu_fault_code(const u8* legacy, int trap)
{
	u32 err;
	if (trap == 16) {
		u16 cwd, swd;
		memcpy(&cwd, legacy + FXSAVE_CWD, sizeof(cwd));
		memcpy(&swd, legacy + FXSAVE_SWD, sizeof(swd));
		err = swd & ~cwd & 0xffff;
	} else {
		u32 mxcsr;
		memcpy(&mxcsr, legacy + FXSAVE_MXCSR, sizeof(mxcsr));
		err = (mxcsr & ~(mxcsr >> 7)) & 0xffff;
	}
	static const struct {
		u32 bits;
		int code;
	} codes[] = { { 0x001, 7 }, { 0x004, 3 }, { 0x008, 4 }, { 0x012, 5 }, { 0x020, 6 } };
	for (const auto& c : codes)
		if (err & c.bits)
			return c.code;
	return 0;
}

} // namespace tarvo
