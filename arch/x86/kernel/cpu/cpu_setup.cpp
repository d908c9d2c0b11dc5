// One processor's control state: the CR4 shadow and pinning, its global
// descriptor table and its task-state segment with the interrupt stacks.
// The processor is given both tables and the stacks through the CPU's
// entry area.
#include <asm/cpu_entry_area.h>
#include <asm/cpu_setup.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/irqflags.h>
#include <asm/msr.h>
#include <asm/page_types.h>
#include <asm/paravirt.h>
#include <asm/segment.h>
#include <asm/special_insns.h>
#include <asm/traps.h>
#include <tarvo/bug.h>

namespace tarvo {

DEFINE_PER_CPU_PAGE_ALIGNED(gdt_page_t, gdt_page);
DEFINE_PER_CPU_PAGE_ALIGNED(tss_struct, cpu_tss_rw);
DEFINE_PER_CPU(unsigned long, cr4_shadow);
DEFINE_PER_CPU(unsigned int, cpu_number);

extern "C" u8 smap_in_force;
u8 smap_in_force;

// --- CR4 and CR0 ------------------------------------------------------------

constexpr unsigned long X86_CR4_PINNED = X86_CR4_PINNED_MASK;
constexpr unsigned long X86_CR0_WP = 1UL << 16;
constexpr unsigned long X86_CR4_FSGSBASE = 1UL << 16;

bool cr_pinning_enabled;
unsigned long cr4_pinned_value;

void cr4_write_pinned(unsigned long value)
{
	__write_cr4(value);
	if (!cr_pinning_enabled)
		return;
	unsigned long changed = (value & X86_CR4_PINNED) ^ cr4_pinned_value;
	if (!changed)
		return;
	value = (value & ~X86_CR4_PINNED) | cr4_pinned_value;
	__write_cr4(value);
	WARN_ONCE(true, "pinned CR4 bits changed: 0x%lx!?\n", changed);
}

void native_write_cr0(unsigned long value)
{
	asm volatile("mov %0, %%cr0" : : "r"(value) : "memory");
	if (cr_pinning_enabled && !(value & X86_CR0_WP)) {
		value |= X86_CR0_WP;
		asm volatile("mov %0, %%cr0" : : "r"(value) : "memory");
		WARN_ONCE(true, "CR0 WP bit went missing!?\n");
	}
}

void cr4_update_irqsoff(unsigned long set, unsigned long clear)
{
	unsigned long old = this_cpu_var(cr4_shadow);
	unsigned long v = (old & ~clear) | set;
	if (v != old) {
		this_cpu_var(cr4_shadow) = v;
		pv_ops.cpu.write_cr4(v);
	}
}

void cr4_bits_set(unsigned long mask)
{
	unsigned long flags = arch_local_irq_save();
	cr4_update_irqsoff(mask, 0);
	arch_local_irq_restore(flags);
}

void cr4_bits_clear(unsigned long mask)
{
	unsigned long flags = arch_local_irq_save();
	cr4_update_irqsoff(0, mask);
	arch_local_irq_restore(flags);
}

unsigned long cr4_read_shadow() { return this_cpu_var(cr4_shadow); }

constexpr unsigned long X86_CR4_PCIDE = 1UL << 17;

void cr4_setup()
{
	unsigned long cr4 = __read_cr4();
	if (boot_cpu_has(X86_FEATURE_PCID))
		cr4 |= X86_CR4_PCIDE;
	if (cr_pinning_enabled)
		cr4 = (cr4 & ~X86_CR4_PINNED) | cr4_pinned_value;
	__write_cr4(cr4);
	this_cpu_var(cr4_shadow) = cr4;
}

// --- Per-processor checks ---------------------------------------------------------

constexpr unsigned int X86_FEATURE_USER_SHSTK_CAPABLE = feature(16, 7);
constexpr u32 MSR_IA32_U_CET = 0x6a0;
constexpr u32 MSR_IA32_S_CET = 0x6a2;

void cet_msrs_clear()
{
	if (!boot_cpu_has(X86_FEATURE_USER_SHSTK_CAPABLE))
		return;
	native_write_msr(MSR_IA32_S_CET, 0);
	native_write_msr(MSR_IA32_U_CET, 0);
}

void cpu_check_null_seg_base(x86_cpu_info* c)
{
	if (cpu_has(c, X86_FEATURE_NULL_SEL_CLR_BASE))
		return;
	if (cpu_has(c, X86_FEATURE_HYPERVISOR) || (c->family != 0x17 && c->family != 0x18)) {
		set_cpu_cap(c, X86_BUG_NULL_SEG);
		return;
	}
	u64 saved = native_read_msr(MSR_FS_BASE);
	native_write_msr(MSR_FS_BASE, 1);
	asm volatile("movl %0, %%fs" : : "r"(0u));
	u64 after = native_read_msr(MSR_FS_BASE);
	native_write_msr(MSR_FS_BASE, saved);
	if (after)
		set_cpu_cap(c, X86_BUG_NULL_SEG);
}

// --- Descriptor table -------------------------------------------------------

// A code or data descriptor: base 0, the given limit, access byte and flags
// nibble (granularity, size, long mode).
static constexpr u64 gdt_entry(u64 flags, u64 base, u64 limit)
{
	return ((base & 0xff000000) << 32) | ((flags & 0xf0ff) << 40) | ((limit & 0xf0000) << 32) |
	       ((base & 0x00ffffff) << 16) | (limit & 0xffff);
}

void gdt_page_init(unsigned int cpu)
{
	u64* gdt = per_cpu(gdt_page, cpu).gdt;
	__builtin_memset(gdt, 0, sizeof(gdt_page_t));
	gdt[GDT_ENTRY_KERNEL32_CS] = gdt_entry(0xc09b, 0, 0xfffff);
	gdt[GDT_ENTRY_KERNEL_CS] = gdt_entry(0xa09b, 0, 0xfffff);
	gdt[GDT_ENTRY_KERNEL_DS] = gdt_entry(0xc093, 0, 0xfffff);
	gdt[GDT_ENTRY_DEFAULT_USER32_CS] = gdt_entry(0xc0fb, 0, 0xfffff);
	gdt[GDT_ENTRY_DEFAULT_USER_DS] = gdt_entry(0xc0f3, 0, 0xfffff);
	gdt[GDT_ENTRY_DEFAULT_USER_CS] = gdt_entry(0xa0fb, 0, 0xfffff);
}

void load_direct_gdt(unsigned int cpu)
{
	desc_ptr gdt_descr = { GDT_ENTRIES * 8 - 1, reinterpret_cast<unsigned long>(per_cpu(gdt_page, cpu).gdt) };
	pv_ops.cpu.load_gdt(&gdt_descr);
}

void load_fixmap_gdt(unsigned int cpu)
{
	desc_ptr gdt_descr = { GDT_ENTRIES * 8 - 1, get_cpu_entry_area(cpu) + ENTRY_AREA_GDT };
	pv_ops.cpu.load_gdt(&gdt_descr);
}

void cpu_switch_gdt_and_percpu(unsigned int cpu)
{
	load_direct_gdt(cpu);
	native_write_msr(MSR_GS_BASE, __per_cpu_offset[cpu]);
}

// The CPU-number descriptor: the number in the segment limit, readable from
// user mode with LSL.
static u64 cpunode_descriptor(unsigned int cpu)
{
	u64 limit = cpu & 0xfffff;
	return (limit & 0xffff) | ((limit & 0xf0000) << 32) | (0xf5ULL << 40) | (0x4ULL << 52);
}

static void tss_descriptor_write(u64* desc, unsigned long base, u32 limit)
{
	desc[0] = (limit & 0xffff) | ((base & 0xffffff) << 16) | (0x89ULL << 40) |
		  (static_cast<u64>(limit & 0xf0000) << 32) | ((base & 0xff000000UL) << 32);
	desc[1] = base >> 32;
}

// The TSS descriptor in this CPU's GDT, marked available (not busy), so
// that the task register can be loaded from it.
void tss_descriptor_install(unsigned int cpu)
{
	u64 tss_desc[2] = {};
	tss_descriptor_write(tss_desc, get_cpu_entry_area(cpu) + ENTRY_AREA_TSS, TSS_LIMIT);
	pv_ops.cpu.write_gdt_entry(per_cpu(gdt_page, cpu).gdt, GDT_ENTRY_TSS, tss_desc, 9);
}

void cpu_exception_setup()
{
	unsigned int cpu = this_cpu_var(cpu_number);
	u64* gdt = this_cpu_addr(&gdt_page)->gdt;

	if (boot_cpu_has(X86_FEATURE_RDTSCP) || boot_cpu_has(X86_FEATURE_RDPID))
		native_write_msr(MSR_TSC_AUX, cpu);
	u64 cpunode = cpunode_descriptor(cpu);
	pv_ops.cpu.write_gdt_entry(gdt, GDT_ENTRY_CPUNODE, &cpunode, 0x12);

	tss_struct* tss = this_cpu_addr(&cpu_tss_rw);
	unsigned long stacks = this_cpu_var(entry_area_stacks);
	for (unsigned int ist = 1; ist <= 5; ist++)
		tss->x86_tss.ist[ist - 1] = entry_area_ist_top(stacks, ist);
	tss->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET_INVALID;
	tss->io_bitmap.prev_sequence = 0;
	tss->io_bitmap.prev_max = 0;
	__builtin_memset(tss->io_bitmap.bitmap, 0xff, sizeof(tss->io_bitmap.bitmap));
	tss->io_bitmap.mapall[IO_BITMAP_LONGS] = ~0UL;

	tss_descriptor_install(cpu);
	pv_ops.cpu.load_tr_desc();

	if (boot_cpu_has(X86_FEATURE_FSGSBASE))
		cr4_bits_set(X86_CR4_FSGSBASE);
	idt_load_current();
}

static void debug_registers_reset()
{
	pv_ops.cpu.set_debugreg(7, 0x400);
	pv_ops.cpu.set_debugreg(6, 0xffff0ff0);
	for (int reg = 3; reg >= 0; reg--)
		pv_ops.cpu.set_debugreg(reg, 0);
}

void cpu_state_setup()
{
	cr4_bits_clear(0xf); // VME, PVI, TSD, DE
	asm volatile("movl %0, %%fs" : : "r"(0u));
	syscall_msrs_setup();
	native_write_msr(MSR_FS_BASE, 0);
	native_write_msr(MSR_KERNEL_GS_BASE, 0);
	unsigned int cpu = this_cpu_var(cpu_number);
	pv_ops.cpu.load_sp0(entry_stack_top(cpu));
	pv_ops.cpu.set_ldt(nullptr, 0);
	debug_registers_reset();
	load_fixmap_gdt(cpu);
}

} // namespace tarvo
