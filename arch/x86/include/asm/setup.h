// What the x86 start-up code hands to the rest of the kernel.
#pragma once

#include <asm/bootparam.h>
#include <asm/ptrace.h>
#include <tarvo/init.h>

namespace tarvo {

// The copied boot-parameter page (kernel data); the head code copies the
// command line it names into boot_command_line (<tarvo/init.h>).
extern struct boot_params boot_params;

// The distance from the 16 MiB link address to where the image was loaded.
extern "C" unsigned long phys_base;

// Nesting of the early exception stubs.
extern "C" int early_exception_depth;

void idt_init_early_handlers();
bool early_page_table_map(unsigned long address, unsigned long entry);
bool early_page_fault_map(unsigned long address);
void early_page_table_reset();
void boot_data_copy(void* real_mode_data);
void early_exception_fixup(pt_regs* regs, unsigned long vector);

extern "C" [[noreturn]] void x86_64_start(unsigned long real_mode_data_phys);
extern "C" void early_exception_dispatch(pt_regs* regs, unsigned long vector);

// The first-level set-up of the architecture, the early parameters among it.
void arch_setup();

void percpu_boot_offsets_init();
// Moves every CPU to its unit of the first per-CPU chunk.
void setup_per_cpu_areas();
void tdx_early_detect();
extern bool tdx_guest_detected;
void cpu_early_init();
void cpu_finalize_boot();

// The interrupt step of start-up (legacy lines, interrupt stack, 8259,
// device gates and the IDT seal) and the time step that follows it
// (interrupt mode, boot tick, IO-APIC set-up).
void irq_init();
void time_init_late();
void ioapic_mappings_init();

} // namespace tarvo
