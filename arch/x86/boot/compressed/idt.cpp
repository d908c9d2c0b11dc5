// The boot IDT: empty at first, then page-fault and NMI gates; reset to
// null before the kernel is entered.
#include "console.h"
#include "ident_map.h"
#include "layout.h"

#include <tarvo/types.h>

using namespace tarvo;

extern "C" {
void boot_page_fault();
void boot_nmi_trap();
void load_boot_idt_early();
void load_boot_idt_full();
}

namespace tarvo::boot {

u32 spurious_nmi_count;
extern "C" char _head[];

namespace {

struct idt_gate {
	u16 offset_low;
	u16 segment;
	u8 ist;
	u8 type;
	u16 offset_middle;
	u32 offset_high;
	u32 reserved;
} __attribute__((packed));

struct pseudo_descriptor {
	u16 limit;
	u64 base;
} __attribute__((packed));

constexpr unsigned BOOT_IDT_ENTRIES = 32;
constexpr u8 GATE_TRAP64 = 0x8f;
constexpr unsigned X86_TRAP_NMI = 2;
constexpr unsigned X86_TRAP_PF = 14;

// In the initialised data, as the image layout has it.
__attribute__((section(".data"))) idt_gate boot_idt[BOOT_IDT_ENTRIES] = {};
__attribute__((section(".data"))) pseudo_descriptor boot_idt_desc = {sizeof(boot_idt) - 1, 0};

void load_idt(const pseudo_descriptor& desc) { asm volatile("lidt %0" : : "m"(desc)); }

void set_gate(unsigned vector, void (*handler)())
{
	u64 addr = reinterpret_cast<unsigned long>(handler);
	idt_gate& g = boot_idt[vector];
	g.offset_low = static_cast<u16>(addr);
	g.segment = BOOT_CS64;
	g.ist = 0;
	g.type = GATE_TRAP64;
	g.offset_middle = static_cast<u16>(addr >> 16);
	g.offset_high = static_cast<u32>(addr >> 32);
	g.reserved = 0;
}

// Saved registers as the stubs lay them out, then what the processor pushed.
struct pt_regs {
	u64 r15, r14, r13, r12, r11, r10, r9, r8, bp, di, si, dx, cx, bx, ax;
	u64 error_code;
	u64 ip, cs, flags, sp, ss;
};

constexpr u64 PF_PROT = 1 << 0;
constexpr u64 PF_USER = 1 << 2;
constexpr u64 PF_RSVD = 1 << 3;

} // namespace

void reset_boot_idt()
{
	static const pseudo_descriptor null_idt = {0, 0};
	load_idt(null_idt);
}

} // namespace tarvo::boot

using namespace tarvo::boot;

void load_boot_idt_early()
{
	boot_idt_desc.base = reinterpret_cast<unsigned long>(boot_idt);
	load_idt(boot_idt_desc);
}

void load_boot_idt_full()
{
	set_gate(X86_TRAP_PF, boot_page_fault);
	set_gate(X86_TRAP_NMI, boot_nmi_trap);
	load_boot_idt_early();
}

extern "C" void do_boot_page_fault(pt_regs* regs, u64 error_code)
{
	u64 address;
	asm volatile("mov %%cr2, %0" : "=r"(address));
	address &= ~0x1fffffULL;

	if (error_code & (PF_PROT | PF_USER | PF_RSVD)) {
		console_putstr("Unexpected page-fault:");
		console_putstr("\nError Code: ");
		console_puthex(error_code);
		console_putstr("\nCR2: 0x");
		console_puthex(address);
		console_putstr("\nRIP relative to _head: 0x");
		console_puthex(regs->ip - reinterpret_cast<unsigned long>(_head));
		console_putstr("\n");
		halt_with_error("Stopping.\n");
	}
	map_fault_page(address);
}

extern "C" void do_boot_nmi_trap(pt_regs*, u64)
{
	spurious_nmi_count++;
}
