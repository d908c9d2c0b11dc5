// Relocation of the trampoline blob for the physical address it was copied
// to. Pure logic, shared with the host tests.
#include <asm/realmode.h>
#include <tarvo/errno.h>

namespace tarvo {

namespace {

constexpr u32 REAL_MODE_LIMIT = 1u << 20;

// The two runs of the table: where each starts and how many it holds.
struct reloc_runs {
	const u32* seg;
	u32 nr_seg;
	const u32* lin;
	u32 nr_lin;
};

bool runs_read(const u32* relocs, size_t len, reloc_runs* r)
{
	if (len < 1)
		return false;
	r->nr_seg = relocs[0];
	if (r->nr_seg > len - 1 || len - 1 - r->nr_seg < 1)
		return false;
	r->seg = relocs + 1;
	r->nr_lin = r->seg[r->nr_seg];
	r->lin = r->seg + r->nr_seg + 1;
	return r->nr_lin <= len - 2 - r->nr_seg;
}

bool fields_inside(const u32* offsets, u32 n, size_t width, size_t size)
{
	for (u32 i = 0; i < n; i++)
		if (offsets[i] > size || size - offsets[i] < width)
			return false;
	return true;
}

} // namespace

int realmode_relocate(u8* area, size_t size, const u32* relocs, size_t relocs_len, u32 phys)
{
	reloc_runs r;
	if (phys >= REAL_MODE_LIMIT || (phys & 15) || !runs_read(relocs, relocs_len, &r))
		return -EINVAL;
	if (!fields_inside(r.seg, r.nr_seg, 2, size) || !fields_inside(r.lin, r.nr_lin, 4, size))
		return -EINVAL;
	const u16 segment = static_cast<u16>(phys >> 4);
	for (u32 i = 0; i < r.nr_seg; i++)
		__builtin_memcpy(area + r.seg[i], &segment, 2);
	for (u32 i = 0; i < r.nr_lin; i++) {
		u32 v;
		__builtin_memcpy(&v, area + r.lin[i], 4);
		v += phys;
		__builtin_memcpy(area + r.lin[i], &v, 4);
	}
	return 0;
}

} // namespace tarvo
