// Memory-type reservations: the mode a physical range is handed out with,
// kept consistent so that no two mappings of one range disagree.
#include <asm/cpufeature.h>
#include <asm/e820.h>
#include <asm/memtype.h>
#include <asm/msr.h>
#include <asm/set_memory.h>
#include <tarvo/bug.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/gfp.h>
#include <tarvo/mmzone.h>
#include <tarvo/page.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/slab.h>

namespace tarvo {

namespace {

constexpr u64 ISA_START = 0xa0000, ISA_END = 0x100000;
constexpr unsigned long MODE_FLAGS = (1UL << PG_arch_1) | (1UL << PG_arch_2);

u64 physical_mask() { return boot_cpu_data.phys_bits ? (1ULL << boot_cpu_data.phys_bits) - 1 : ~0ULL; }

unsigned long long ull(u64 v) { return v; }

} // namespace

// 1 all RAM, 0 none, -1 mixed; frames below 1 MiB never count as RAM.
int ram_class(u64 start, u64 end)
{
	u64 from = start > ISA_END ? start : ISA_END;
	if (end <= from || !e820__mapped_any(from, end, E820_TYPE_RAM))
		return 0;
	if (start >= ISA_END && e820__mapped_all(start, end, E820_TYPE_RAM))
		return 1;
	return -1;
}

namespace {

unsigned long mode_to_flags(page_cache_mode mode)
{
	switch (mode) {
	case _PAGE_CACHE_MODE_WC:
		return 1UL << PG_arch_1;
	case _PAGE_CACHE_MODE_UC_MINUS:
		return 1UL << PG_arch_2;
	case _PAGE_CACHE_MODE_WT:
		return MODE_FLAGS;
	default: // UC and WP cannot be stored
		return 0;
	}
}

int reserve_ram_pages(u64 start, u64 end, page_cache_mode req, page_cache_mode* effective)
{
	if (req == _PAGE_CACHE_MODE_WP) {
		if (effective)
			*effective = _PAGE_CACHE_MODE_UC_MINUS;
		return -EINVAL;
	}
	if (req == _PAGE_CACHE_MODE_UC) {
		WARN_ON_ONCE(1);
		req = _PAGE_CACHE_MODE_UC_MINUS;
	}
	for (u64 pfn = start >> PAGE_SHIFT; pfn < (end + PAGE_SIZE - 1) >> PAGE_SHIFT; pfn++) {
		page_cache_mode mode = ram_page_mode(pfn);
		if (mode == _PAGE_CACHE_MODE_WB)
			continue;
		pr_info("x86/PAT: reserve_ram_pages_type failed [mem %#010llx-%#010llx], track 0x%x, req 0x%x\n",
			ull(start), ull(end - 1), mode, req);
		if (effective)
			*effective = mode;
		return -EBUSY;
	}
	if (effective)
		*effective = req;
	for (u64 pfn = start >> PAGE_SHIFT; pfn < (end + PAGE_SIZE - 1) >> PAGE_SHIFT; pfn++)
		ram_page_mode_set(pfn, req);
	return 0;
}

void free_ram_pages(u64 start, u64 end)
{
	for (u64 pfn = start >> PAGE_SHIFT; pfn < (end + PAGE_SIZE - 1) >> PAGE_SHIFT; pfn++)
		ram_page_mode_set(pfn, _PAGE_CACHE_MODE_WB);
}

} // namespace

bool memtype_untracked(u64 start, u64 end) { return start >= ISA_START && end <= ISA_END; }

page_cache_mode ram_page_mode(unsigned long pfn)
{
	if (!frame_has_map(pfn))
		return _PAGE_CACHE_MODE_WB;
	unsigned long flags = READ_ONCE(frame_to_page(pfn)->flags) & MODE_FLAGS;
	if (flags == MODE_FLAGS)
		return _PAGE_CACHE_MODE_WT;
	if (flags == (1UL << PG_arch_1))
		return _PAGE_CACHE_MODE_WC;
	if (flags == (1UL << PG_arch_2))
		return _PAGE_CACHE_MODE_UC_MINUS;
	return _PAGE_CACHE_MODE_WB;
}

void ram_page_mode_set(unsigned long pfn, page_cache_mode mode)
{
	if (!frame_has_map(pfn))
		return;
	unsigned long* flags = &frame_to_page(pfn)->flags;
	unsigned long old = READ_ONCE(*flags), want;
	do {
		want = (old & ~MODE_FLAGS) | mode_to_flags(mode);
	} while (!__atomic_compare_exchange_n(flags, &old, want, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
}

int memtype_reserve(u64 start, u64 end, page_cache_mode req, page_cache_mode* effective)
{
	start &= physical_mask();
	end = ((end - 1) & physical_mask()) + 1;
	if (start >= end) {
		WARN(1, "%s failed: [mem %#010llx-%#010llx], req %s\n", "memtype_reserve", ull(start), ull(end - 1),
		     cattr_name(req));
		return -EINVAL;
	}
	if (!pat_enabled()) {
		if (effective)
			*effective = req;
		return 0;
	}
	if (memtype_untracked(start, end)) {
		if (effective)
			*effective = _PAGE_CACHE_MODE_WB;
		return 0;
	}
	page_cache_mode actual = req;
	if (req == _PAGE_CACHE_MODE_WB && !mtrr_range_is_wb(start, end))
		actual = _PAGE_CACHE_MODE_UC_MINUS;
	if (effective)
		*effective = actual;

	int ram = ram_class(start, end);
	if (ram < 0)
		return -EINVAL;
	if (ram)
		return reserve_ram_pages(start, end, req, effective);

	memtype* entry = static_cast<memtype*>(kzalloc(sizeof(*entry), GFP_KERNEL));
	if (!entry)
		return -ENOMEM;
	entry->node.start = start;
	entry->end = end;
	entry->type = actual;
	int err = memtype_tree_insert(entry, effective);
	if (err) {
		pr_info("x86/PAT: memtype_reserve failed [mem %#010llx-%#010llx], track %s, req %s\n", ull(start),
			ull(end - 1), cattr_name(entry->type), cattr_name(req));
		kfree(entry);
		return err;
	}
	if (pat_verbose)
		pr_info("x86/PAT: memtype_reserve added [mem %#010llx-%#010llx], track %s, req %s, ret %s\n", ull(start),
			ull(end - 1), cattr_name(entry->type), cattr_name(req), effective ? cattr_name(*effective) : "-");
	return 0;
}

int memtype_free(u64 start, u64 end)
{
	if (!pat_enabled())
		return 0;
	start &= physical_mask();
	end = ((end - 1) & physical_mask()) + 1;
	if (memtype_untracked(start, end))
		return 0;
	int ram = ram_class(start, end);
	if (ram < 0)
		return -EINVAL;
	if (ram) {
		free_ram_pages(start, end);
		return 0;
	}
	memtype* m = memtype_tree_erase(start, end);
	if (IS_ERR(m)) {
		task_struct* t = get_current();
		pr_info("x86/PAT: %s:%d freeing invalid memtype [mem %#010llx-%#010llx]\n", t->command_name, t->pid,
			ull(start), ull(end - 1));
		return -EINVAL;
	}
	kfree(m);
	if (pat_verbose)
		pr_info("x86/PAT: memtype_free request [mem %#010llx-%#010llx]\n", ull(start), ull(end - 1));
	return 0;
}

page_cache_mode memtype_mode_of(u64 paddr)
{
	if (memtype_untracked(paddr, paddr + PAGE_SIZE))
		return _PAGE_CACHE_MODE_WB;
	if (ram_class(paddr, paddr + PAGE_SIZE) == 1)
		return ram_page_mode(paddr >> PAGE_SHIFT);
	page_cache_mode mode;
	if (memtype_tree_mode(paddr, paddr + PAGE_SIZE, &mode))
		return mode;
	return _PAGE_CACHE_MODE_UC_MINUS;
}

bool pat_pfn_immune_to_uc_mtrr(unsigned long pfn)
{
	page_cache_mode mode = memtype_mode_of(static_cast<u64>(pfn) << PAGE_SHIFT);
	return mode == _PAGE_CACHE_MODE_UC || mode == _PAGE_CACHE_MODE_UC_MINUS || mode == _PAGE_CACHE_MODE_WC;
}

bool memtype_mode_acceptable(u64 start, u64 end, page_cache_mode req, page_cache_mode effective)
{
	if (memtype_untracked(start, end))
		return true;
	if ((req == _PAGE_CACHE_MODE_UC_MINUS || req == _PAGE_CACHE_MODE_WC) && effective == _PAGE_CACHE_MODE_WB)
		return false;
	if (req == _PAGE_CACHE_MODE_WT && (effective == _PAGE_CACHE_MODE_WB || effective == _PAGE_CACHE_MODE_WC))
		return false;
	return true;
}

int memtype_align_direct_map(u64 base, unsigned long size, page_cache_mode mode)
{
	u64 mapped_end = static_cast<u64>(max_pfn) << PAGE_SHIFT;
	if (base >= mapped_end || ram_class(base, base + PAGE_SIZE) != 1)
		return 0;
	u64 end = base + size < mapped_end ? base + size : mapped_end;
	if (ioremap_change_attr(reinterpret_cast<unsigned long>(__va(base)), end - base, mode) < 0) {
		task_struct* t = get_current();
		pr_info("x86/PAT: %s:%d ioremap_change_attr failed %s for [mem %#010llx-%#010llx]\n", t->command_name,
			t->pid, cattr_name(mode), ull(base), ull(end - 1));
		return -EINVAL;
	}
	return 0;
}

int arch_io_reserve_memtype_wc(u64 start, u64 size)
{
	page_cache_mode mode;
	int err = memtype_reserve(start, start + size, _PAGE_CACHE_MODE_WC, &mode);
	if (err)
		return err;
	if (!memtype_mode_acceptable(start, start + size, _PAGE_CACHE_MODE_WC, mode) ||
	    memtype_align_direct_map(start, size, mode) < 0) {
		memtype_free(start, start + size);
		return -EBUSY;
	}
	return 0;
}

void arch_io_free_memtype_wc(u64 start, u64 size) { memtype_free(start, start + size); }

// The range registers: variable ranges over a default type.
namespace {

constexpr unsigned int FEATURE_MTRR = feature(0, 12);
constexpr u32 MSR_MTRRcap = 0xfe, MSR_MTRRdefType = 0x2ff, MSR_MTRRphysBase0 = 0x200;
constexpr u8 MTRR_TYPE_WRBACK = 6;

} // namespace

// Each enabled variable range as [base, end) with its type; false when
// slot i is unused.
static bool mtrr_var_range(unsigned int i, u64* base, u64* end, u8* type)
{
	u64 b = native_read_msr(MSR_MTRRphysBase0 + 2 * i);
	u64 mask = native_read_msr(MSR_MTRRphysBase0 + 2 * i + 1);
	if (!(mask & (1U << 11)))
		return false;
	mask &= physical_mask() & PTE_PFN_MASK;
	*base = b & mask;
	*end = *base + (~mask & physical_mask()) + 1; // a contiguous mask
	*type = b & 0xff;
	return true;
}

// Calls visit(base, end, type) for every enabled variable range that
// overlaps [start, end) until it returns false; false then.
template <typename Visit>
static bool mtrr_each_overlap(u64 start, u64 end, Visit visit)
{
	unsigned int count = native_read_msr(MSR_MTRRcap) & 0xff;
	for (unsigned int i = 0; i < count; i++) {
		u64 rbase, rend;
		u8 type;
		if (mtrr_var_range(i, &rbase, &rend, &type) && end > rbase && start < rend && !visit(rbase, rend, type))
			return false;
	}
	return true;
}

bool mtrr_range_uniform(u64 start, u64 end)
{
	if (!boot_cpu_has(FEATURE_MTRR))
		return true;
	u64 def = native_read_msr(MSR_MTRRdefType);
	if (!(def & (1U << 11)))
		return true; // disabled: uncachable throughout
	if ((def & (1U << 10)) && start < 0x100000)
		return false; // the fixed ranges below 1 MiB
	return mtrr_each_overlap(start, end, [&](u64 rbase, u64 rend, u8) { return start >= rbase && end <= rend; });
}

bool mtrr_range_is_wb(u64 start, u64 end)
{
	if (!boot_cpu_has(FEATURE_MTRR))
		return true;
	u64 def = native_read_msr(MSR_MTRRdefType);
	if (!(def & (1U << 11)))
		return false; // disabled: everything uncachable
	bool covered_wb = false;
	bool all_wb = mtrr_each_overlap(start, end, [&](u64 rbase, u64 rend, u8 type) {
		covered_wb |= start >= rbase && end <= rend;
		return type == MTRR_TYPE_WRBACK;
	});
	return all_wb && (covered_wb || (def & 0xff) == MTRR_TYPE_WRBACK);
}

} // namespace tarvo
