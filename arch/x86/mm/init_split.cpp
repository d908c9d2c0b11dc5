// Splitting a direct-mapping request into pieces by the leaf sizes their
// alignment allows.
#include <asm/direct_map.h>
#include <tarvo/panic.h>
#include <tarvo/string.h>

namespace tarvo {

namespace {

constexpr u64 PMD_PFNS = PMD_SIZE >> PAGE_SHIFT;
constexpr u64 PUD_PFNS = PUD_SIZE >> PAGE_SHIFT;

inline u64 round_up(u64 x, u64 a) { return (x + a - 1) & ~(a - 1); }
inline u64 round_down(u64 x, u64 a) { return x & ~(a - 1); }

int save_range(map_range* mr, int nr, u64 start_pfn, u64 end_pfn, unsigned int mask)
{
	if (start_pfn >= end_pfn)
		return nr;
	if (nr >= static_cast<int>(NR_MAP_RANGES))
		panic("run out of range for init_memory_mapping\n");
	mr[nr] = { start_pfn << PAGE_SHIFT, end_pfn << PAGE_SHIFT, mask };
	return nr + 1;
}

} // namespace

int direct_map_split(map_range* mr, u64 start, u64 end, unsigned int mask, bool (*is_memory)(u64, u64))
{
	int nr = 0;
	u64 limit = end >> PAGE_SHIFT;
	u64 pfn = start >> PAGE_SHIFT;

	// Head up to the first 2 MiB boundary: 4 KiB pages.
	u64 end_pfn = pfn ? round_up(pfn, PMD_PFNS) : PMD_PFNS;
	if (end_pfn > limit)
		end_pfn = limit;
	if (pfn < end_pfn) {
		nr = save_range(mr, nr, pfn, end_pfn, 0);
		pfn = end_pfn;
	}
	// Up to the first 1 GiB boundary: 2 MiB pages.
	u64 start_pfn = round_up(pfn, PMD_PFNS);
	end_pfn = round_up(pfn, PUD_PFNS);
	if (end_pfn > round_down(limit, PMD_PFNS))
		end_pfn = round_down(limit, PMD_PFNS);
	if (start_pfn < end_pfn) {
		nr = save_range(mr, nr, start_pfn, end_pfn, mask & PG_LEVEL_2M_MASK);
		pfn = end_pfn;
	}
	// Whole gigabytes.
	start_pfn = round_up(pfn, PUD_PFNS);
	end_pfn = round_down(limit, PUD_PFNS);
	if (start_pfn < end_pfn) {
		nr = save_range(mr, nr, start_pfn, end_pfn, mask & (PG_LEVEL_2M_MASK | PG_LEVEL_1G_MASK));
		pfn = end_pfn;
	}
	// Remaining 2 MiB pages, then the 4 KiB tail.
	start_pfn = round_up(pfn, PMD_PFNS);
	end_pfn = round_down(limit, PMD_PFNS);
	if (start_pfn < end_pfn) {
		nr = save_range(mr, nr, start_pfn, end_pfn, mask & PG_LEVEL_2M_MASK);
		pfn = end_pfn;
	}
	nr = save_range(mr, nr, pfn, limit, 0);

	// Widen pieces whose aligned surroundings are memory anyway.
	for (int i = 0; is_memory && i < nr; i++) {
		if ((mask & PG_LEVEL_2M_MASK) && !(mr[i].mask & PG_LEVEL_2M_MASK) &&
		    is_memory(round_down(mr[i].start, PMD_SIZE), round_up(mr[i].end, PMD_SIZE)))
			mr[i].mask |= PG_LEVEL_2M_MASK;
		if ((mask & PG_LEVEL_1G_MASK) && !(mr[i].mask & PG_LEVEL_1G_MASK) &&
		    is_memory(round_down(mr[i].start, PUD_SIZE), round_up(mr[i].end, PUD_SIZE)))
			mr[i].mask |= PG_LEVEL_1G_MASK;
	}
	// Merge touching pieces of equal mask.
	for (int i = 0; nr > 1 && i < nr - 1; i++) {
		if (mr[i].end != mr[i + 1].start || mr[i].mask != mr[i + 1].mask)
			continue;
		u64 old_start = mr[i].start;
		memmove(&mr[i], &mr[i + 1], (nr - 1 - i) * sizeof(mr[0]));
		mr[i--].start = old_start;
		nr--;
	}
	return nr;
}

} // namespace tarvo
