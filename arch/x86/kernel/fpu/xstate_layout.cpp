// Where each XSAVE component lies: the standard format puts every
// component at the offset CPUID gives; the compacted format packs the
// components present in the buffer after the 576-byte legacy area and
// header, in component order, some aligned to 64 bytes.
#include <asm/fpu.h>
#include <asm/xstate.h>

namespace tarvo {

u32 xstate_offset[XFEATURE_MAX];
u32 xstate_sizes[XFEATURE_MAX];
u32 xstate_comp_flags[XFEATURE_MAX];
bool xstate_compacted;

static const char* const xfeature_names[XFEATURE_NAMES] = {
	"x87 floating point registers",
	"SSE registers",
	"AVX registers",
	"MPX bounds registers",
	"MPX CSR",
	"AVX-512 opmask",
	"AVX-512 Hi256",
	"AVX-512 ZMM_Hi256",
	"Processor Trace (unused)",
	"Protection Keys User registers",
	"PASID state",
	"Control-flow User registers",
	"Control-flow Kernel registers (unused)",
	"unknown xstate feature",
	"unknown xstate feature",
	"unknown xstate feature",
	"unknown xstate feature",
	"AMX Tile config",
	"AMX Tile data",
	"unknown xstate feature",
};

// Tile data's size depends on the tile palette: checked on its own.
static const u32 xfeature_sizes[XFEATURE_MAX] = {
	0, 0, 256, 64, 64, 64, 512, 1024, 0, 8, 8, 16, 0, 0, 0, 0, 0, 64, 0,
};

const char* xfeature_name(unsigned int nr) { return xfeature_names[nr < XFEATURE_NAMES - 1 ? nr : XFEATURE_NAMES - 1]; }

u32 xfeature_expected_size(unsigned int nr) { return nr < XFEATURE_MAX ? xfeature_sizes[nr] : 0; }

void xstate_tables_reset()
{
	for (unsigned int i = 0; i < XFEATURE_MAX; i++)
		xstate_offset[i] = xstate_sizes[i] = xstate_comp_flags[i] = 0;
	xstate_offset[0] = 0;
	xstate_sizes[0] = 160;
	xstate_offset[1] = 160;
	xstate_sizes[1] = 256;
}

u32 xfeature_offset(u64 xcomp_bv, unsigned int nr)
{
	if (!xstate_compacted || nr <= 1)
		return xstate_offset[nr];
	u32 offs = XSAVE_EXTENDED_OFFSET;
	for (unsigned int i = 2; i < XFEATURE_MAX; i++) {
		if (!(xcomp_bv & (1ULL << i)))
			continue;
		if (xstate_comp_flags[i] & XSTATE_FLAG_ALIGNED64)
			offs = (offs + 63) & ~63u;
		if (i == nr)
			return offs;
		offs += xstate_sizes[i];
	}
	return offs;
}

u32 xstate_size_for(u64 mask, bool compacted)
{
	unsigned int top = 63 - static_cast<unsigned int>(__builtin_clzll(mask | 1));
	if (top <= 1)
		return XSAVE_EXTENDED_OFFSET;
	if (top >= XFEATURE_MAX)
		top = XFEATURE_MAX - 1;
	return (compacted ? xfeature_offset(mask, top) : xstate_offset[top]) + xstate_sizes[top];
}

} // namespace tarvo
