// Where a new address space puts its mappings: top-down from below the
// stack gap, or (legacy) bottom-up from a third of the space; both bases
// randomised by the same page offset.
#include <tarvo/bitops.h>
#include <tarvo/minmax.h>
#include <tarvo/mm.h>
#include <tarvo/random.h>
#include <tarvo/seams/rlimit.h>
#include <tarvo/sched.h>

namespace tarvo {

int mmap_rnd_bits = 28;
int legacy_va_layout;

namespace {

constexpr unsigned long stack_rnd_max = 0x3fffffUL << PAGE_BITS;
constexpr unsigned long gap_min = 128UL << 20;
constexpr unsigned long gap_max = TASK_SIZE_64 / 6 * 5;
constexpr unsigned long legacy_base = page_round_up(TASK_SIZE_64 / 3);

bool task_randomises()
{
	return *current_task_flags() & TF_RANDOMIZE;
}

bool layout_is_legacy() { return (task_personality() & ADDR_COMPAT_LAYOUT) || legacy_va_layout; }

} // namespace

unsigned long layout_random_pages()
{
	if (!task_randomises())
		return 0;
	u64 r = 0;
	get_random_bytes(&r, sizeof(r));
	return (r & ((1UL << mmap_rnd_bits) - 1)) << PAGE_BITS;
}

void layout_choose(mm_struct* mm, unsigned long stack_soft_limit)
{
	const bool legacy = layout_is_legacy();
	if (legacy)
		clear_bit(mmf::top_down, &mm->flags);
	else
		set_bit(mmf::top_down, &mm->flags);
	const unsigned long r = layout_random_pages();
	mm->bottom_up_base = legacy_base + r;
	if (legacy) {
		mm->search_base = mm->bottom_up_base;
		return;
	}
	const unsigned long pad = (task_randomises() ? stack_rnd_max : 0) + stack_guard_gap;
	unsigned long gap = stack_soft_limit + pad;
	if (gap < stack_soft_limit)
		gap = stack_soft_limit;
	gap = clamp(gap, gap_min, gap_max);
	mm->search_base = page_round_up(TASK_SIZE_64 - gap - r);
}

bool placement_hint_ok(unsigned long address, unsigned long length, unsigned long task_size)
{
	if (length > task_size || address > task_size - length)
		return false;
	return (address <= DEFAULT_MAP_WINDOW) == (address + length <= DEFAULT_MAP_WINDOW);
}

} // namespace tarvo
