// Interrupt descriptor table gates.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct gate_desc {
	u16 offset_low;
	u16 segment;
	u16 bits; // IST index, gate type, privilege level, present
	u16 offset_middle;
	u32 offset_high;
	u32 reserved;
} __attribute__((packed));
static_assert(sizeof(gate_desc) == 16);

constexpr u16 GATE_INTERRUPT = 0xe;
constexpr u16 GATE_TRAP = 0xf;

struct desc_ptr {
	u16 size;
	unsigned long address;
} __attribute__((packed));

constexpr unsigned int IDT_ENTRIES = 256;

inline gate_desc make_gate(unsigned long handler, u16 segment, u16 type, unsigned int dpl, unsigned int ist)
{
	gate_desc g{};
	g.offset_low = static_cast<u16>(handler);
	g.segment = segment;
	g.bits = static_cast<u16>((ist & 7) | (type << 8) | ((dpl & 3) << 13) | (1u << 15));
	g.offset_middle = static_cast<u16>(handler >> 16);
	g.offset_high = static_cast<u32>(handler >> 32);
	return g;
}

inline void load_idt(const desc_ptr* dtr) { asm volatile("lidt %0" : : "m"(*dtr)); }

// Loads the GDT register with the CPU's read-only alias of its descriptor
// table in its entry area. The task register must be loaded before: LTR
// marks the TSS descriptor busy, a write the alias refuses.
void load_fixmap_gdt(unsigned int cpu);

// Installs the system-vector and device gates, then seals the table: maps
// it read-only into the entry-area region, loads the IDT register from
// that alias, write-protects the table itself and refuses further system
// gates. Once, on the boot CPU, in the interrupt step of start-up.
void idt_init_device_gates();
extern bool idt_sealed;

// A gate for a system vector (0xeb-0xff) added at run time, before sealing;
// refused with a warning otherwise or when the vector already has one.
void idt_add_system_gate(unsigned int vector, void (*handler)());

} // namespace tarvo
