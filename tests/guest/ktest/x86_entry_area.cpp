// In-kernel tests of the per-CPU entry areas: the processor's descriptor
// tables and stacks are reached through them, the aliases that must be
// read-only are, and the guard pages fault.
#include <asm/cpu_entry_area.h>
#include <asm/cpu_setup.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/pgtable.h>
#include <asm/segment.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <tarvo/page.h>
#include <tarvo/percpu_alloc.h>
#include <tarvo/string.h>

#include "ktest.h"

namespace tarvo {

extern gate_desc idt_table[IDT_ENTRIES];

namespace {

bool readable(unsigned long va)
{
	char c;
	return copy_from_kernel_nofault(&c, reinterpret_cast<const void*>(va), 1) == 0;
}

// Writes back the byte already there, so that a write that succeeds
// changes nothing.
bool writable(unsigned long va)
{
	char c;
	if (copy_from_kernel_nofault(&c, reinterpret_cast<const void*>(va), 1))
		return false;
	return copy_bytes_nofault(reinterpret_cast<void*>(va), &c, 1) == 0;
}

pteval_t pte_of(unsigned long va) { return *kernel_populate_table(va); }

// The frame behind a per-CPU page (the first chunk may be built page by page).
phys_addr_t percpu_frame(const void* percpu_addr, unsigned long offset)
{
	return percpu_ptr_to_phys(static_cast<const char*>(percpu_addr) + offset) & PTE_PFN_MASK;
}

unsigned long tss_descriptor_base(const u64* gdt)
{
	const u64* d = &gdt[GDT_ENTRY_TSS];
	return ((d[0] >> 16) & 0xffffff) | ((d[0] >> 32) & 0xff000000UL) | (d[1] << 32);
}

} // namespace

// The boot CPU's area sits one page above the region's base, the IDT alias
// at the base itself; the registers point there.
KTEST(x86_entry_area_registers)
{
	unsigned int cpu = this_cpu_var(cpu_number);
	unsigned long area = get_cpu_entry_area(cpu);
	KEXPECT(this_cpu_var(entry_area_index) == cpu);
	KEXPECT(area == 0xfffffe0000001000UL + cpu * 0x3b000UL);
	KEXPECT(this_cpu_var(entry_area_stacks) == area + 0x7000);

	desc_ptr gdtr, idtr;
	asm volatile("sgdt %0" : "=m"(gdtr));
	asm volatile("sidt %0" : "=m"(idtr));
	KEXPECT(gdtr.address == area && gdtr.size == 0x7f);
	KEXPECT(idtr.address == 0xfffffe0000000000UL && idtr.size == 4095);
	KEXPECT(idt_sealed);

	u16 tr;
	asm volatile("str %0" : "=r"(tr));
	KEXPECT(tr == GDT_ENTRY_TSS_SELECTOR);
	const u64* gdt = reinterpret_cast<const u64*>(gdtr.address);
	KEXPECT(tss_descriptor_base(gdt) == area + 0x2000);
	KEXPECT(((gdt[GDT_ENTRY_TSS] >> 40) & 0xff) == 0x8b); // present, busy 64-bit TSS

	// The aliases show the per-CPU memory, and the TSS the stacks of the area.
	KEXPECT(!memcmp(gdt, this_cpu_addr(&gdt_page), sizeof(gdt_page_t)));
	const auto* tss = reinterpret_cast<const x86_hw_tss*>(area + 0x2000);
	KEXPECT(!memcmp(tss, &this_cpu_addr(&cpu_tss_rw)->x86_tss, sizeof(*tss)));
	KEXPECT(tss->sp0 == area + 0x2000);
	static const unsigned long ist_tops[] = { 0xa000, 0xd000, 0x10000, 0x13000, 0x16000 };
	for (unsigned int i = 0; i < 5; i++)
		KEXPECT(tss->ist[i] == area + ist_tops[i]);
	const auto* idt = reinterpret_cast<const gate_desc*>(idtr.address);
	KEXPECT(!memcmp(idt, idt_table, IDT_ENTRIES * sizeof(gate_desc)));
}

// The IDT, GDT and TSS aliases refuse writes; the same memory stays
// writable at its per-CPU address. The gate table itself is read-only too.
KTEST(x86_entry_area_read_only)
{
	unsigned long area = get_cpu_entry_area(this_cpu_var(cpu_number));
	struct {
		unsigned long va;
		bool writable;
	} cases[] = {
		{ CPU_ENTRY_AREA_RO_IDT, false },
		{ CPU_ENTRY_AREA_RO_IDT + 0xff8, false },
		{ reinterpret_cast<unsigned long>(idt_table), false },
		{ area, false },
		{ area + 0x2000, false },
		{ area + 0x6fff, false },
		{ reinterpret_cast<unsigned long>(this_cpu_addr(&gdt_page)), true },
		{ reinterpret_cast<unsigned long>(this_cpu_addr(&cpu_tss_rw)), true },
		{ area + 0x1000, true },  // entry stack
		{ area + 0x8000, true },  // double-fault stack
		{ area + 0x12fff, true }, // top of the machine-check stack
	};
	for (const auto& c : cases) {
		KEXPECT(readable(c.va));
		KEXPECT(writable(c.va) == c.writable);
	}
	// The direct mapping of the table's frame is untouched.
	KEXPECT(writable(reinterpret_cast<unsigned long>(__va(__pa(idt_table)))));

	pteval_t idt_pte = pte_of(CPU_ENTRY_AREA_RO_IDT);
	KEXPECT((idt_pte & PTE_PFN_MASK) == __pa(idt_table));
	KEXPECT(!(idt_pte & _PAGE_RW));
	KEXPECT(!(idt_pte & _PAGE_USER));
	if (boot_cpu_has(X86_FEATURE_NX))
		KEXPECT(idt_pte & _PAGE_NX);
	if (boot_cpu_has(X86_FEATURE_PGE))
		KEXPECT(idt_pte & _PAGE_GLOBAL);
	KEXPECT((pte_of(area + 0x1000) & PTE_PFN_MASK) == percpu_frame(this_cpu_addr(&entry_stack_storage), 0));
	KEXPECT((pte_of(area + 0x2000 + 4 * PAGE_SIZE) & PTE_PFN_MASK) ==
		percpu_frame(this_cpu_addr(&cpu_tss_rw), 4 * PAGE_SIZE));
	KEXPECT((pte_of(area + 0xb000) & PTE_PFN_MASK) == percpu_frame(this_cpu_addr(&exception_stack_storage), 0x2000));
}

// Guard pages around the stacks and the never-mapped slots fault; the debug
// store exists only on Intel processors.
KTEST(x86_entry_area_guards)
{
	unsigned long area = get_cpu_entry_area(this_cpu_var(cpu_number));
	static const unsigned long guards[] = { 0x7000, 0xa000, 0xd000, 0x10000, 0x13000, 0x14000,
						0x15000, 0x16000, 0x17000, 0x18000, 0x19000 };
	for (unsigned long off : guards)
		KEXPECT(!readable(area + off));
	static const unsigned long stacks[] = { 0x8000, 0x9fff, 0xb000, 0xcfff, 0xe000, 0xffff, 0x11000, 0x12fff };
	for (unsigned long off : stacks)
		KEXPECT(readable(area + off));

	bool intel = boot_cpu_data.vendor == X86_VENDOR_INTEL;
	KEXPECT(readable(area + 0x1a000) == intel);
	for (unsigned int i = 0; i < 32; i++)
		KEXPECT(!readable(area + 0x1b000 + i * PAGE_SIZE));
	if (intel) {
		KEXPECT((pte_of(area + 0x1a000) & PTE_PFN_MASK) == percpu_frame(this_cpu_addr(&cpu_debug_store), 0));
		// Protection-none entries: present clear, frame bits inverted.
		pteval_t e = pte_of(area + 0x1b000);
		KEXPECT(!(e & _PAGE_PRESENT));
		KEXPECT((e & 0xfff) == (0x120 & __default_kernel_pte_mask));
		KEXPECT((e & PTE_PFN_MASK) == PTE_PFN_MASK);
	}
	// Beyond the last possible CPU's area nothing is mapped.
	KEXPECT(!readable(entry_area_address(nr_cpu_ids)));
}

// The gate table is final: system gates are refused after sealing.
KTEST(x86_idt_sealed_refuses_gates)
{
	gate_desc before = idt_table[0xf3];
	idt_add_system_gate(0xf3, asm_exc_divide_error);
	KEXPECT(!memcmp(&before, &idt_table[0xf3], sizeof(before)));
}

} // namespace tarvo
