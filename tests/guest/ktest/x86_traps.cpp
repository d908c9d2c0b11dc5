// In-kernel tests of the x86 trap paths: warnings, exception-table fix-ups,
// the oops report, stack guard pages, and CPU identification.
#include <asm/cpu_entry_area.h>
#include <asm/cpu_probe.h>
#include <asm/cpu_setup.h>
#include <asm/desc.h>
#include <asm/direct_map.h>
#include <asm/extable.h>
#include <asm/guard_pages.h>
#include <asm/idle.h>
#include <asm/msr.h>
#include <asm/apic.h>
#include <asm/nmi.h>
#include <asm/page_types.h>
#include <asm/paravirt.h>
#include <asm/pgtable.h>
#include <asm/pci-direct.h>
#include <asm/special_insns.h>
#include <asm/stacktrace.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <tarvo/smp.h>
#include <tarvo/bug.h>
#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/gfp.h>
#include <tarvo/page.h>
#include <tarvo/preempt.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/timer.h>

#include "ktest.h"

extern "C" char init_stack_guard[];
extern "C" int x86_ktest_null_load(const int* p);

// A load through the argument, at a known symbol so that the guest test can
// compare the reported code bytes with the image.
asm(".pushsection .text\n"
    ".globl x86_ktest_null_load\n"
    "x86_ktest_null_load:\n"
    "	pushq %rbp\n"
    "	movq %rsp, %rbp\n"
    "	movl (%rdi), %eax\n"
    "	popq %rbp\n"
    "	ret\n"
    ".popsection\n");

namespace tarvo {

KTEST(x86_warn_resumes)
{
	static volatile bool cond = true;
	bool after = false;
	WARN_ON(cond);
	after = true;
	KEXPECT(after);
}

// A UD2 with a warning entry in the bug table: the invalid-opcode handler
// reports it and resumes after the instruction.
KTEST(x86_ud2_warning)
{
	unsigned long after = 0;
	asm volatile("1:	ud2\n"
		     "	movq $1, %0\n"
		     ".pushsection __bug_table, \"aw\"\n"
		     "	.balign 4\n"
		     "2:	.long 1b - 2b\n"
		     "	.word 1\n" // a warning
		     "	.word 0\n"
		     ".popsection\n"
		     : "+r"(after));
	KEXPECT(after == 1);
}

// User accesses to a user address with nothing mapped fail cleanly.
KTEST(x86_uaccess_fault)
{
	u64 v = 0x1234;
	auto* bad = reinterpret_cast<u64*>(0x1000);
	KEXPECT(get_user_u64(&v, bad) == -EFAULT);
	KEXPECT(v == 0);
	KEXPECT(put_user_u64(7, bad) == -EFAULT);

	char buf[32];
	KEXPECT(copy_from_user(buf, bad, sizeof(buf)) == sizeof(buf));
	KEXPECT(copy_to_user(bad, buf, sizeof(buf)) == sizeof(buf));
	// Beyond the user address space: refused before any access.
	KEXPECT(get_user_u64(&v, reinterpret_cast<u64*>(0xffff888000000000UL)) == -EFAULT);
	KEXPECT(copy_from_user(buf, reinterpret_cast<void*>(0x7ffffffff000UL - 8), 16) == 16);
}

// Kernel reads that may fault, and MSR accesses that the processor refuses.
KTEST(x86_nofault_and_msr)
{
	char buf[16];
	KEXPECT(copy_from_kernel_nofault(buf, init_stack_guard, sizeof(buf)) == -EFAULT);
	KEXPECT(copy_from_kernel_nofault(buf, reinterpret_cast<void*>(0x1000), sizeof(buf)) == -EFAULT);
	const char text[] = "readable";
	KEXPECT(copy_from_kernel_nofault(buf, text, sizeof(text)) == 0);
	KEXPECT(!strcmp(buf, text));

	// The emulator ignores unknown MSRs instead of faulting, so the MSR
	// fix-ups are driven by a load from the guard page.
	int err;
	unsigned long ax = 0x55, dx = 0x66;
	asm volatile("1:	movq (%[p]), %%rcx\n"
		     "	xorl %[err], %[err]\n"
		     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b, EX_DATA(EX_TYPE_RDMSR_SAFE, EX_REG_SI, 0, 0))
		     : [err] "=S"(err), "+a"(ax), "+d"(dx)
		     : [p] "r"(init_stack_guard)
		     : "rcx", "memory");
	KEXPECT(err == -EIO);
	KEXPECT(ax == 0 && dx == 0);
	asm volatile("1:	movq (%[p]), %%rcx\n"
		     "	xorl %[err], %[err]\n"
		     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b, EX_DATA(EX_TYPE_WRMSR_SAFE, EX_REG_SI, 0, 0))
		     : [err] "=S"(err)
		     : [p] "r"(init_stack_guard)
		     : "rcx", "memory");
	KEXPECT(err == -EIO);
	u64 v;
	KEXPECT(rdmsr_safe(MSR_GS_BASE, &v) == 0);
	KEXPECT(v == __per_cpu_offset[smp_processor_id()]); // this CPU's area
}

// The double-fault, NMI, debug and machine-check gates use their own
// stacks, and those stacks are where the stack lookup says.
KTEST(x86_ist_stacks)
{
	desc_ptr idtr;
	asm volatile("sidt %0" : "=m"(idtr));
	auto* idt = reinterpret_cast<const gate_desc*>(idtr.address);
	KEXPECT((idt[X86_TRAP_DF].bits & 7) == 1);
	KEXPECT((idt[X86_TRAP_NMI].bits & 7) == 2);
	KEXPECT((idt[X86_TRAP_DB].bits & 7) == 3);
	KEXPECT((idt[X86_TRAP_MC].bits & 7) == 4);
	KEXPECT(((idt[X86_TRAP_BP].bits >> 13) & 3) == 3);
	for (unsigned int v = FIRST_UNEXPECTED_VECTOR; v < 32; v++)
		KEXPECT(idt[v].bits & 0x8000);

	const tss_struct* tss = this_cpu_addr(&cpu_tss_rw);
	unsigned long base = this_cpu_var(entry_area_stacks);
	KEXPECT(base != 0);
	KEXPECT(tss->x86_tss.ist[0] == base + 0x3000);
	KEXPECT(tss->x86_tss.io_bitmap_base == 0x4088);

	// The lookup reads the hardware frame at a stack's top, so only the
	// stacks that are mapped are probed; the two slots for encrypted
	// guests' stacks are never mapped.
	static const char* const names[] = { "#DF", "NMI", "#DB", "#MC" };
	for (unsigned int i = 0; i < 4; i++) {
		stack_info info;
		auto* top = reinterpret_cast<unsigned long*>(tss->x86_tss.ist[i] - 8);
		KEXPECT(stack_info_get(top, nullptr, &info, nullptr) == 0);
		KEXPECT(!strcmp(stack_kind_name(info.type), names[i]));
		KEXPECT(info.end == top + 1);
	}
	// Guard pages between the stacks are on no stack and unmapped.
	stack_info info;
	KEXPECT(stack_info_get(reinterpret_cast<unsigned long*>(base + 0x3000), nullptr, &info, nullptr) != 0);
	char c;
	KEXPECT(copy_from_kernel_nofault(&c, reinterpret_cast<void*>(base + 0x3000), 1) == -EFAULT);

	u16 tr;
	asm volatile("str %0" : "=r"(tr));
	KEXPECT(tr == 0x40);
}

// The capability words are what CPUID says, less what the kernel removes.
KTEST(x86_cpu_features)
{
	const x86_cpu_info* c = &boot_cpu_data;
	cpuid_regs r;
	native_cpu_probe.cpuid(0, 0, &r);
	char vendor[13];
	__builtin_memcpy(vendor, &r.ebx, 4);
	__builtin_memcpy(vendor + 4, &r.edx, 4);
	__builtin_memcpy(vendor + 8, &r.ecx, 4);
	vendor[12] = '\0';
	KEXPECT(!strcmp(vendor, c->vendor_id));
	KEXPECT(c->cpuid_level == static_cast<int>(r.eax));

	native_cpu_probe.cpuid(1, 0, &r);
	KEXPECT(c->capability[0] == r.edx);
	// The OS-enabled bits of word 4 may change as the kernel sets CR4.
	KEXPECT((c->capability[4] & ~(1u << 27)) == (r.ecx & ~(1u << 27)));
	native_cpu_probe.cpuid(0x80000001, 0, &r);
	KEXPECT(c->capability[1] == r.edx);
	// AMD set-up always offers the prefetch hint instruction (3dnowprefetch).
	u32 set_up_word6 = c->vendor == X86_VENDOR_AMD ? 1u << 8 : 0;
	KEXPECT((c->capability[6] & ~set_up_word6) == (r.ecx & ~set_up_word6));
	KEXPECT((c->capability[6] & set_up_word6) == set_up_word6);
	if (c->cpuid_level >= 7) {
		native_cpu_probe.cpuid(7, 0, &r);
		KEXPECT(c->capability[9] == r.ebx);
		// Less la57 (never used) and ospke (follows CR4).
		u32 mask = ~((1u << 16) | (1u << 4));
		KEXPECT((c->capability[16] & mask) == (r.ecx & mask));
	}
	KEXPECT(!cpu_has(c, X86_FEATURE_LA57));
	KEXPECT(cpu_has(c, X86_FEATURE_CPUID));
	KEXPECT(cpu_has(c, X86_FEATURE_ALWAYS));

	// The flag names, as the cpuinfo file shows them.
	pr_info("x86 flags:");
	for (unsigned int bit = 0; bit < NFEATURE_BITS; bit++)
		if (cpu_has(c, bit) && x86_cap_flags[bit][0])
			pr_cont(" %s", x86_cap_flags[bit]);
	pr_cont("\n");
	pr_info("x86 cpu: vendor %s family 0x%x model 0x%x stepping 0x%x phys_bits %u virt_bits %u\n", c->vendor_id,
		c->family, c->model, c->stepping, c->phys_bits, c->virt_bits);
}

// The report of a NULL dereference: the test never returns.
KTEST(x86_null_deref)
{
	static const int* volatile null_ptr = nullptr;
	pr_info("x86 null load at %px\n", reinterpret_cast<void*>(x86_ktest_null_load));
	x86_ktest_null_load(null_ptr);
	KEXPECT(false);
}

// A call into a page of the direct mapping, which is never executable.
KTEST(x86_exec_nx)
{
	auto* code = reinterpret_cast<u8*>(get_zeroed_page(GFP_KERNEL));
	KEXPECT(code != nullptr);
	code[0] = 0xc3; // ret
	reinterpret_cast<void (*)()>(code)();
	KEXPECT(false);
}

// A call into an executable user page: refused by supervisor-mode execution
// prevention. The page is mapped in the loaded tables by hand, in a slot of
// the user half that nothing else uses.
KTEST(x86_exec_user_smep)
{
	constexpr unsigned long user_va = 0x100000000000UL;
	constexpr u64 user_table = 0x67; // present, writable, user, accessed, dirty
	u64* table = reinterpret_cast<u64*>(PAGE_OFFSET + (__read_cr3() & PTE_PFN_MASK));
	static const unsigned int shifts[] = { PGDIR_SHIFT, PUD_SHIFT, PMD_SHIFT };
	for (unsigned int shift : shifts) {
		u64* entry = &table[(user_va >> shift) % PTRS_PER_TABLE];
		KEXPECT(!(*entry & _PAGE_PRESENT));
		unsigned long next = get_zeroed_page(GFP_KERNEL);
		KEXPECT(next != 0);
		*entry = __pa(next) | user_table;
		table = reinterpret_cast<u64*>(next);
	}
	unsigned long page = get_zeroed_page(GFP_KERNEL);
	KEXPECT(page != 0);
	reinterpret_cast<u8*>(page)[0] = 0xc3; // ret
	table[(user_va >> PAGE_SHIFT) % PTRS_PER_TABLE] = __pa(page) | user_table;
	reinterpret_cast<void (*)()>(user_va)();
	KEXPECT(false);
}

// Deep recursion on the initial stack ends on its guard page: the double
// fault reports it from its own stack.
static volatile int recursion_limit = 1 << 30;

static noinline int recurse(int depth)
{
	volatile char pad[256];
	pad[0] = static_cast<char>(depth);
	if (depth >= recursion_limit)
		return 0;
	return recurse(depth + 1) + pad[0];
}

KTEST(x86_stack_overflow)
{
	recurse(0);
	KEXPECT(false);
}

} // namespace tarvo

namespace tarvo {

void bootcon_pciserial_setup(const char* text);
extern unsigned long bootcon_serial_base;
extern u8 (*bootcon_serial_in)(unsigned long base, unsigned int reg);
extern void (*bootcon_serial_out)(unsigned long base, unsigned int reg, u8 v);
void bootcon_serial_putc(u8 c);

// The PCI UART set-up of "earlyprintk=pciserial,...": the device's I/O BAR
// becomes the console's base and decoding is switched on. The test finds
// the UART on bus 0, then talks to it in loopback mode and puts the
// legacy port back.
KTEST(x86_pciserial)
{
	int slot = -1;
	for (u8 d = 0; d < 32 && slot < 0; d++) {
		u32 id = read_pci_config(0, d, 0, 0);
		if (id != 0xffffffff && (read_pci_config(0, d, 0, 8) >> 8) == 0x070002)
			slot = d;
	}
	KEXPECT(slot >= 0);
	if (slot < 0)
		return;
	unsigned long saved_base = bootcon_serial_base;
	auto saved_in = bootcon_serial_in;
	auto saved_out = bootcon_serial_out;

	char option[32];
	snprintf(option, sizeof(option), ",0:%x.0,115200", slot);
	bootcon_pciserial_setup(option);
	u32 bar0 = read_pci_config(0, static_cast<u8>(slot), 0, 0x10);
	KEXPECT(bar0 & 1);
	KEXPECT(bootcon_serial_base == (bar0 & ~3u));
	KEXPECT(read_pci_config_16(0, static_cast<u8>(slot), 0, 4) & 1);

	// Loopback: what is sent comes back in the receive register.
	bootcon_serial_out(bootcon_serial_base, 4, 0x10);
	bootcon_serial_putc('Z');
	KEXPECT(bootcon_serial_in(bootcon_serial_base, 5) & 1);
	KEXPECT(bootcon_serial_in(bootcon_serial_base, 0) == 'Z');
	// The divisor written for 115200 baud is 1.
	u8 lcr = bootcon_serial_in(bootcon_serial_base, 3);
	bootcon_serial_out(bootcon_serial_base, 3, lcr | 0x80);
	KEXPECT(bootcon_serial_in(bootcon_serial_base, 0) == 1);
	KEXPECT(bootcon_serial_in(bootcon_serial_base, 1) == 0);
	bootcon_serial_out(bootcon_serial_base, 3, lcr);

	bootcon_serial_base = saved_base;
	bootcon_serial_in = saved_in;
	bootcon_serial_out = saved_out;
}

} // namespace tarvo

namespace tarvo {

// The native paravirtual operations do what the instructions do.
KTEST(x86_pv_ops_native)
{
	KEXPECT(!strcmp(pv_info.name, "bare hardware"));
	KEXPECT(pv_info.extra_user_64bit_cs == 0x33);
	KEXPECT(pv_unlock_is_native() && pv_preempted_is_native());

	// The tests run with interrupts on (start-up enabled them).
	KEXPECT(pv_ops.irq.save_fl() & (1UL << 9));
	pv_ops.irq.irq_disable();
	KEXPECT(!(pv_ops.irq.save_fl() & (1UL << 9)));
	pv_ops.irq.irq_enable();
	KEXPECT(pv_ops.irq.save_fl() & (1UL << 9));

	pv_ops.cpu.set_debugreg(0, 0x1234000);
	KEXPECT(pv_ops.cpu.get_debugreg(0) == 0x1234000);
	pv_ops.cpu.set_debugreg(0, 0);
	KEXPECT((pv_ops.cpu.get_debugreg(7) & 0xff) == 0);

	u64 table[4] = { 1, 2, 3, 4 };
	const u64 desc[2] = { 0xaaaa, 0xbbbb };
	pv_ops.cpu.write_gdt_entry(table, 1, desc, 9); // a TSS: 16 bytes
	KEXPECT(table[1] == 0xaaaa && table[2] == 0xbbbb && table[3] == 4);
	table[2] = 3;
	pv_ops.cpu.write_gdt_entry(table, 1, desc, 0x12); // 8 bytes
	KEXPECT(table[1] == 0xaaaa && table[2] == 3);

	pv_ops.cpu.set_ldt(nullptr, 0);
	u16 ldtr = 0xffff;
	asm volatile("sldt %0" : "=r"(ldtr));
	KEXPECT(ldtr == 0);
	KEXPECT(pv_ops.cpu.store_tr() == 0x40);
	KEXPECT(pv_ops.mmu.read_cr3() == __read_cr3());

	unsigned int a = 0, b, c = 0, d;
	pv_ops.cpu.cpuid(&a, &b, &c, &d);
	KEXPECT(static_cast<int>(a) == boot_cpu_data.cpuid_level);
	int err = 1;
	KEXPECT(pv_ops.cpu.read_msr_safe(MSR_GS_BASE, &err) == __per_cpu_offset[smp_processor_id()]);
	KEXPECT(err == 0);
}

} // namespace tarvo

namespace tarvo {

// NMIs sent to this CPU through its local APIC: one that nobody claims
// is reported, one that a registered handler claims is not.
// The APIC's registers are device memory, outside the direct mapping of
// RAM: the test maps them uncached through a fixed-address slot of its own.
static constexpr unsigned int LAPIC_TEST_SLOT = FIX_SLOTS - 1;

static volatile u32* lapic_reg(unsigned int offset)
{
	static bool mapped;
	if (!mapped) {
		kernel_map_fixed_slot(LAPIC_TEST_SLOT, 0xfee00000UL, __PAGE_KERNEL | _PAGE_PCD | _PAGE_PWT);
		mapped = true;
	}
	return reinterpret_cast<volatile u32*>(fix_to_virt(LAPIC_TEST_SLOT) + offset);
}

static void self_nmi()
{
	constexpr unsigned int APIC_SPIV = 0xf0, APIC_ICR = 0x300, APIC_ICR2 = 0x310;
	*lapic_reg(APIC_SPIV) = *lapic_reg(APIC_SPIV) | 0x100; // software-enabled
	*lapic_reg(APIC_ICR2) = 0;
	*lapic_reg(APIC_ICR) = (1u << 18) | (4u << 8); // to self, NMI delivery
}

static bool wait_nmi_count(unsigned int before)
{
	for (unsigned int spin = 0; spin < 1000000; spin++) {
		if (nmi_stats_this_cpu().count != before)
			return true;
		asm volatile("pause");
	}
	return false;
}

static int claimed;
static int claim_nmi(unsigned int type, pt_regs* regs)
{
	claimed++;
	return NMI_HANDLED;
}

KTEST(x86_nmi)
{
	nmi_stats before = nmi_stats_this_cpu();
	self_nmi();
	KEXPECT(wait_nmi_count(before.count));
	KEXPECT(nmi_stats_this_cpu().unknown == before.unknown + 1);

	static nmi_action action = { {}, claim_nmi, 0, 0, "ktest" };
	KEXPECT(__register_nmi_handler(NMI_LOCAL, &action) == 0);
	KEXPECT(__register_nmi_handler(NMI_LOCAL, &action) == -EINVAL); // already on a list
	before = nmi_stats_this_cpu();
	self_nmi();
	KEXPECT(wait_nmi_count(before.count));
	KEXPECT(claimed == 1);
	KEXPECT(nmi_stats_this_cpu().unknown == before.unknown);
	KEXPECT(nmi_stats_this_cpu().normal == before.normal + 1);
	unregister_nmi_handler(NMI_LOCAL, "ktest");
	unregister_nmi_handler(NMI_LOCAL, "not registered");
	// Preemption accounting is balanced after the NMIs.
	KEXPECT((preempt_count() & 0xff0000) == 0);
}

// An NMI given at QEMU's monitor arrives on LINT1, which is open on the
// boot CPU only, or on every CPU with "apic_extnmi=all"; no handler claims
// it, so each CPU that gets it reports it as unknown.
KTEST(x86_nmi_from_monitor)
{
	unsigned int before[NR_CPUS];
	unsigned int cpu;
	for_each_cpu(cpu, cpu_online_mask) before[cpu] = nmi_stats_of(cpu).unknown;
	auto should_get = [](unsigned int c) { return apic_extnmi == 1 || (apic_extnmi == 0 && c == 0); };
	pr_info("x86_nmi_from_monitor: waiting for the monitor's NMI\n");
	bool all = false;
	for (int wait = 0; wait < 300 && !all; wait++) {
		msleep(100);
		all = true;
		for_each_cpu(cpu, cpu_online_mask) all &= !should_get(cpu) || nmi_stats_of(cpu).unknown > before[cpu];
	}
	KEXPECT(all);
	for_each_cpu(cpu, cpu_online_mask) KEXPECT(should_get(cpu) || nmi_stats_of(cpu).unknown == before[cpu]);
}

} // namespace tarvo

namespace tarvo {

// "idle=halt" on the command line chooses the halt routine.
KTEST(x86_idle_halt_option)
{
	KEXPECT(boot_option_idle_override == IDLE_HALT);
	KEXPECT(x86_idle == idle_halt);
	// Start-up installed it already.
	KEXPECT(idle_routine_default_set());
	KEXPECT(x86_idle == idle_halt);
}

} // namespace tarvo

namespace tarvo {

// A load through a non-canonical pointer: the general-protection report
// names the address. The test never returns.
KTEST(x86_gp_noncanonical)
{
	unsigned long v;
	asm volatile("movq (%1), %0" : "=r"(v) : "D"(0xdead000000001000UL) : "memory");
	KEXPECT(false);
}

} // namespace tarvo

namespace tarvo {

// After start-up the boot CPU's protections in CR4 cannot be switched off.
KTEST(x86_cr4_pinning)
{
	constexpr unsigned long X86_CR4_SMEP = 1UL << 20;
	KEXPECT(cr_pinning_enabled);
	unsigned long cr4 = __read_cr4();
	KEXPECT(cr4 & X86_CR4_SMEP); // run with -cpu max
	cr4_write_pinned(cr4 & ~X86_CR4_SMEP);
	KEXPECT(__read_cr4() & X86_CR4_SMEP);
	cr4_write_pinned(cr4 & ~X86_CR4_SMEP); // warns once only
	KEXPECT(__read_cr4() == cr4);
}

} // namespace tarvo
