// The switch to protected mode: interrupts masked, A20 open, a flat GDT and
// an empty IDT, then the jump to the protected-mode part.
#include "boot.h"

extern "C" tarvo::u32 realmode_swtch;
extern "C" tarvo::u32 code32_start;

namespace tarvo::setup {

namespace {

struct gdt_ptr {
	u16 len;
	u32 ptr;
} __attribute__((packed));

void realmode_switch_hook()
{
	if (realmode_swtch) {
		asm volatile("lcallw *%0" : : "m"(realmode_swtch) : "eax", "ebx", "ecx", "edx");
	} else {
		asm volatile("cli");
		outb(0x80, 0x70); // NMI off
		io_delay();
	}
}

void mask_all_interrupts()
{
	outb(0, 0xf0); // clear a pending math-coprocessor error
	io_delay();
	outb(0, 0xf1);
	io_delay();
	outb(0xff, 0xa1); // all on the secondary PIC
	io_delay();
	outb(0xfb, 0x21); // all but the cascade on the primary
	io_delay();
}

void setup_idt()
{
	static const gdt_ptr null_idt = {0, 0};
	asm volatile("lidtl %0" : : "m"(null_idt));
}

void setup_gdt()
{
	// Linear address of the table is computed at run time from DS.
	static const u64 boot_gdt[] __attribute__((aligned(16))) = {
		0,
		0,
		0x00cf9b000000ffffULL, // 0x10: flat 32-bit code
		0x00cf93000000ffffULL, // 0x18: flat data
		0x0000890010000067ULL, // 0x20: TSS, base 0x1000, limit 0x67
	};
	static gdt_ptr gdt;
	gdt.len = sizeof(boot_gdt) - 1;
	gdt.ptr = reinterpret_cast<u32>(&boot_gdt) + (u32(ds()) << 4);
	asm volatile("lgdtl %0" : : "m"(gdt));
}

} // namespace

void go_to_protected_mode()
{
	realmode_switch_hook();
	if (enable_a20()) {
		puts("A20 gate not responding, unable to boot...\n");
		die();
	}
	mask_all_interrupts();
	setup_idt();
	setup_gdt();
	protected_mode_jump(code32_start, reinterpret_cast<u32>(&params) + (u32(ds()) << 4));
}

} // namespace tarvo::setup
