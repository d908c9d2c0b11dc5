// Conversion between the kernel's FPU buffer and the standard user XSAVE
// format (ptrace register sets and core dumps). Pure: the layout tables of
// xstate_layout.cpp are all it needs.
#include <asm/fpu.h>
#include <asm/fpu_regset.h>
#include <asm/xstate.h>
#include <tarvo/errno.h>
#include <tarvo/string.h>

namespace tarvo {

namespace {

constexpr u64 FEATURE_X87 = 0x1, FEATURE_SSE = 0x2, FEATURE_AVX = 0x4;
constexpr unsigned int PKRU_COMPONENT = 9;
constexpr u64 SUPERVISOR_KEEP = 0x9d00;
constexpr unsigned int LEGACY_CONTROL = 24, X87_REGS = 32, X87_REGS_SIZE = 128, XMM_REGS = 160,
		       XMM_REGS_SIZE = 256, SW_BYTES = 464;

u64 load64(const u8* p)
{
	u64 v;
	memcpy(&v, p, sizeof(v));
	return v;
}

void store64(u8* p, u64 v) { memcpy(p, &v, sizeof(v)); }

// The place of component nr in a kernel buffer.
const u8* component_in(const u8* regs, unsigned int nr) { return regs + xfeature_offset(load64(regs + XSAVE_XCOMP_BV), nr); }

} // namespace

void xstate_to_user_format(u8* to, unsigned int size, const xstate_image_source* src, u64 mask, u32 pkru,
			   xstate_copy_mode mode)
{
	u64 present = load64(src->regs + XSAVE_XSTATE_BV);
	u64 wanted = mode == xstate_copy_mode::x87 ? FEATURE_X87
		     : mode == xstate_copy_mode::fx ? FEATURE_X87 | FEATURE_SSE
						     : src->user_features & mask;
	u64 header = present & wanted;
	auto from = [&](u64 features) { return (header & features) ? src->regs : src->init_regs; };

	memset(to, 0, size);
	memcpy(to, from(FEATURE_X87), LEGACY_CONTROL);
	memcpy(to + FXSAVE_MXCSR, from(FEATURE_SSE | FEATURE_AVX) + FXSAVE_MXCSR, 8);
	memcpy(to + X87_REGS, from(FEATURE_X87) + X87_REGS, X87_REGS_SIZE);
	memcpy(to + XMM_REGS, from(FEATURE_SSE) + XMM_REGS, XMM_REGS_SIZE);
	if (mode != xstate_copy_mode::xsave)
		return;
	// Bytes 416..463 stay zero.
	memcpy(to + SW_BYTES, src->sw_bytes, 48);
	store64(to + XSAVE_XSTATE_BV, header);
	for (unsigned int i = 2; i < XFEATURE_MAX; i++) {
		if (!(header & (1ULL << i)) || xstate_offset[i] + xstate_sizes[i] > size)
			continue;
		if (i == PKRU_COMPONENT)
			memcpy(to + xstate_offset[i], &pkru, sizeof(pkru));
		else
			memcpy(to + xstate_offset[i], component_in(src->regs, i), xstate_sizes[i]);
	}
}

int xstate_from_user_format(u8* regs, const u8* image, u64 user_features, u32 mxcsr_mask, u32* pkru_out)
{
	u64 bitmap = load64(image + XSAVE_XSTATE_BV);
	if (bitmap & ~user_features)
		return -EINVAL;
	for (unsigned int off = XSAVE_XCOMP_BV; off < XSAVE_HDR_OFFSET + XSAVE_HDR_SIZE; off++)
		if (image[off])
			return -EINVAL;
	if (bitmap & (FEATURE_X87 | FEATURE_SSE | FEATURE_AVX)) {
		u32 mxcsr;
		memcpy(&mxcsr, image + FXSAVE_MXCSR, sizeof(mxcsr));
		if (mxcsr & ~mxcsr_mask)
			return -EINVAL;
		// SSE and AVX need MXCSR even when x87 is not given.
		if (!(bitmap & FEATURE_X87))
			memcpy(regs + FXSAVE_MXCSR, image + FXSAVE_MXCSR, 8);
	}
	for (unsigned int i = 0; i < XFEATURE_MAX; i++) {
		if (!(bitmap & (1ULL << i)))
			continue;
		u8* dst = const_cast<u8*>(component_in(regs, i));
		memcpy(dst, image + xstate_offset[i], xstate_sizes[i]);
	}
	if (pkru_out) {
		*pkru_out = 0;
		if (bitmap & (1ULL << PKRU_COMPONENT))
			memcpy(pkru_out, image + xstate_offset[PKRU_COMPONENT], sizeof(*pkru_out));
	}
	u64 old = load64(regs + XSAVE_XSTATE_BV);
	store64(regs + XSAVE_XSTATE_BV, (old & SUPERVISOR_KEEP) | bitmap);
	return 0;
}

} // namespace tarvo
