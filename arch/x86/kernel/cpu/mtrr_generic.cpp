// The generic memory-type range registers: reading the boot state, the
// register operations in page units, the checks a new range must pass,
// and the names of the types.
#include <asm/cpu_probe.h>
#include <asm/mtrr.h>
#include <tarvo/errno.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/smp.h>

namespace tarvo {

mtrr_state_type mtrr_state;
const mtrr_range_ops* mtrr_active_ops;
u32 mtrr_var_count;
u32 mtrr_usage_count[MTRR_MAX_VAR_RANGES];
u32 mtrr_phys_hi_reserved;
u64 mtrr_top_mem2;
bool mtrr_debug_on;

namespace {

const char* const mtrr_type_names[MTRR_NUM_TYPES] = {"uncachable", "write-combining", "?", "?",
						 "write-through", "write-protect", "write-back"};

constexpr u32 MTRR_MASK_VALID = 0x800;
constexpr u64 SYSCFG_TOM2_WB = 0x600000; // TOM2 enabled, and write-back above it

u64 msr_read(u32 msr)
{
	u64 v = 0;
	if (cpu_probe->read_msr_safe(msr, &v))
		v = 0;
	return v;
}

void msr_write(u32 msr, u32 lo, u32 hi)
{
	if (cpu_probe->write_msr_safe(msr, static_cast<u64>(hi) << 32 | lo))
		pr_err("MTRR: CPU %u: Writing MSR %x to %x:%x failed\n", smp_processor_id(), msr, hi, lo);
}

bool mtrr_amd_tom2_wb()
{
	const x86_cpu_info* c = &boot_cpu_data;
	if ((c->vendor != X86_VENDOR_AMD && c->vendor != X86_VENDOR_HYGON) || c->family < 0xf)
		return false;
	u64 syscfg;
	if (cpu_probe->read_msr_safe(MSR_K8_SYSCFG, &syscfg))
		return false;
	return (syscfg & SYSCFG_TOM2_WB) == SYSCFG_TOM2_WB;
}

void fixed_ranges_read()
{
	static const u32 msrs[] = {MSR_MTRRfix64K_00000, MSR_MTRRfix16K_80000, MSR_MTRRfix16K_A0000,
				   MSR_MTRRfix4K_C0000,	 MSR_MTRRfix4K_C0000 + 1, MSR_MTRRfix4K_C0000 + 2,
				   MSR_MTRRfix4K_C0000 + 3, MSR_MTRRfix4K_C0000 + 4, MSR_MTRRfix4K_C0000 + 5,
				   MSR_MTRRfix4K_C0000 + 6, MSR_MTRRfix4K_C0000 + 7};
	unsigned int n = 0;
	for (u32 msr : msrs) {
		const u64 v = msr_read(msr);
		for (unsigned int byte = 0; byte < 8; byte++)
			mtrr_state.fixed_ranges[n++] = static_cast<u8>(v >> (8 * byte));
	}
}

// The fixed ranges as runs of one type: start and last byte of each run.
void fixed_ranges_print()
{
	unsigned int run_start = 0, addr = 0;
	u8 run_type = mtrr_state.fixed_ranges[0];
	for (unsigned int i = 0; i < MTRR_NUM_FIXED_RANGES; i++) {
		const unsigned int step = i < 8 ? 0x10000 : i < 24 ? 0x4000 : 0x1000;
		if (mtrr_state.fixed_ranges[i] != run_type) {
			pr_info("  %05X-%05X %s\n", run_start, addr - 1, mtrr_type_name(run_type));
			run_start = addr;
			run_type = mtrr_state.fixed_ranges[i];
		}
		addr += step;
	}
	pr_info("  %05X-%05X %s\n", run_start, addr - 1, mtrr_type_name(run_type));
}

void state_print()
{
	pr_info("MTRR default type: %s\n", mtrr_type_name(mtrr_state.def_type));
	if (mtrr_state.have_fixed) {
		pr_info("MTRR fixed ranges %sabled:\n", (mtrr_state.enabled & 3) == 3 ? "en" : "dis");
		fixed_ranges_print();
	}
	pr_info("MTRR variable ranges %sabled:\n", mtrr_state.enabled & 2 ? "en" : "dis");
	const int width = (boot_cpu_data.phys_bits - 17) / 4;
	for (unsigned int i = 0; i < mtrr_var_count; i++) {
		const mtrr_var_range& r = mtrr_state.var_ranges[i];
		if (r.mask_lo & MTRR_MASK_VALID)
			pr_info("  %u base %0*X%05X000 mask %0*X%05X000 %s\n", i, width, r.base_hi, r.base_lo >> 12, width,
				r.mask_hi, r.mask_lo >> 12, mtrr_type_name(r.base_lo & 0xff));
		else
			pr_info("  %u disabled\n", i);
	}
	if (mtrr_top_mem2)
		pr_info("TOM2: %016llx aka %lldM\n", static_cast<unsigned long long>(mtrr_top_mem2),
			static_cast<long long>(mtrr_top_mem2 >> 20));
}

void mtrr_generic_read_range(unsigned int reg, unsigned long* base, unsigned long* size, mtrr_type* type)
{
	const u64 mask_msr = msr_read(mtrr_mask_msr(reg));
	if (!(mask_msr & MTRR_MASK_VALID)) {
		*base = *size = 0;
		*type = MTRR_TYPE_UNCACHABLE;
		return;
	}
	const u64 base_msr = msr_read(mtrr_base_msr(reg));
	u64 mask = mask_msr & ~0xfffULL;
	const u64 expected = mask | static_cast<u64>(mtrr_phys_hi_reserved) << 32;
	if (mask) {
		const u64 filled = mask | ~((2ULL << (63 - __builtin_clzll(mask))) - 1);
		if (filled != expected) {
			pr_warn("mtrr: your BIOS has configured an incorrect mask, fixing it.\n");
			add_taint(TAINT_FIRMWARE_WORKAROUND, true);
		}
		mask = filled;
	}
	*size = static_cast<unsigned long>((-mask) >> 12);
	*base = static_cast<unsigned long>((base_msr >> 32) << 20 | (base_msr & 0xffffffff) >> 12);
	*type = static_cast<mtrr_type>(base_msr & 0xff);
}

void mtrr_generic_write_range(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type)
{
	mtrr_write_var_range(reg, base, size, type);
}

int mtrr_generic_find_free(unsigned long, unsigned long, int replace_reg)
{
	if (replace_reg >= 0 && static_cast<u32>(replace_reg) < mtrr_var_count)
		return replace_reg;
	for (unsigned int i = 0; i < mtrr_var_count; i++) {
		unsigned long b, s;
		mtrr_type t;
		mtrr_generic_read_range(i, &b, &s, &t);
		if (!s)
			return static_cast<int>(i);
	}
	return -ENOSPC;
}

int mtrr_generic_check_range(unsigned long base, unsigned long size, unsigned int type)
{
	const x86_cpu_info* c = &boot_cpu_data;
	if (mtrr_active_ops == &mtrr_generic_ops && c->family == 6 && c->model == 1 && c->stepping <= 7) {
		if (base & ((1UL << 10) - 1)) {
			pr_warn("mtrr: base(0x%lx000) is not 4 MiB aligned\n", base);
			return -EINVAL;
		}
		if (base + size >= 0x70000 && base <= 0x7003f &&
		    (type == MTRR_TYPE_WRCOMB || type == MTRR_TYPE_WRBACK)) {
			pr_warn("mtrr: writable mtrr between 0x70000000 and 0x7003FFFF may hang the CPU.\n");
			return -EINVAL;
		}
	}
	unsigned long lbase = base, last = base + size - 1;
	while (!(lbase & 1) && (last & 1)) {
		lbase >>= 1;
		last >>= 1;
	}
	if (lbase != last) {
		pr_warn("mtrr: base(0x%lx000) is not aligned on a size(0x%lx000) boundary\n", base, size);
		return -EINVAL;
	}
	return 0;
}

int mtrr_generic_has_wc() { return (msr_read(MSR_MTRRcap) >> 10) & 1; }

} // namespace

const mtrr_range_ops mtrr_generic_ops = {0, mtrr_generic_write_range, mtrr_generic_read_range, mtrr_generic_find_free,
					  mtrr_generic_check_range, mtrr_generic_has_wc};

const char* mtrr_type_name(unsigned int type) { return type < MTRR_NUM_TYPES ? mtrr_type_names[type] : "?"; }

void mtrr_phys_hi_set(unsigned int phys_bits)
{
	mtrr_phys_hi_reserved = phys_bits > 32 ? ~0u << (phys_bits - 32) : ~0u;
}

bool mtrr_read_boot_state()
{
	const u64 cap = msr_read(MSR_MTRRcap);
	mtrr_state.have_fixed = (cap >> 8) & 1;
	for (unsigned int i = 0; i < mtrr_var_count; i++) {
		const u64 base = msr_read(mtrr_base_msr(i)), mask = msr_read(mtrr_mask_msr(i));
		mtrr_state.var_ranges[i] = {static_cast<u32>(base), static_cast<u32>(base >> 32), static_cast<u32>(mask),
					    static_cast<u32>(mask >> 32)};
	}
	if (mtrr_state.have_fixed)
		fixed_ranges_read();
	const u64 def = msr_read(MSR_MTRRdefType);
	mtrr_state.def_type = static_cast<u8>(def & 0xff);
	mtrr_state.enabled = static_cast<u8>((def >> 10) & 3);
	if (mtrr_amd_tom2_wb())
		mtrr_top_mem2 = msr_read(MSR_K8_TOP_MEM2) & 0xffffff800000ULL;
	if (mtrr_debug_on)
		state_print();
	return mtrr_state.enabled & 2;
}

void mtrr_save_fixed_ranges()
{
	if (mtrr_active_ops && mtrr_state.have_fixed)
		fixed_ranges_read();
}

void mtrr_write_var_range(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type)
{
	mtrr_var_range* r = &mtrr_state.var_ranges[reg];
	if (!size) {
		*r = {};
		msr_write(mtrr_mask_msr(reg), 0, 0);
		return;
	}
	const u64 neg = -static_cast<u64>(size);
	r->base_lo = static_cast<u32>(base << 12 | type);
	r->base_hi = static_cast<u32>(base >> 20) & ~mtrr_phys_hi_reserved;
	r->mask_lo = static_cast<u32>(neg << 12 | MTRR_MASK_VALID);
	r->mask_hi = static_cast<u32>(neg >> 20) & ~mtrr_phys_hi_reserved;
	msr_write(mtrr_base_msr(reg), r->base_lo, r->base_hi);
	msr_write(mtrr_mask_msr(reg), r->mask_lo, r->mask_hi);
}

} // namespace tarvo
