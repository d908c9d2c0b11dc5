// The interrupt descriptor table while the kernel starts: every exception
// vector goes to an early stub until the real handlers are installed.
#include <asm/desc.h>
#include <asm/segment.h>

namespace tarvo {

extern "C" const char early_idt_handler_array[NUM_EXCEPTION_VECTORS][EARLY_IDT_HANDLER_SIZE];

// In initialised data: the table must survive the clearing of the bss,
// which runs with these gates live.
__attribute__((section(".data..page_aligned"), aligned(4096))) gate_desc idt_table[IDT_ENTRIES];

static constexpr desc_ptr idt_descr_for(gate_desc* table)
{
	return desc_ptr{ static_cast<u16>(IDT_ENTRIES * sizeof(gate_desc) - 1),
			 reinterpret_cast<unsigned long>(table) };
}

extern "C" void idt_setup_early_handler()
{
	for (unsigned int i = 0; i < NUM_EXCEPTION_VECTORS; i++)
		idt_table[i] = make_gate(reinterpret_cast<unsigned long>(early_idt_handler_array[i]), __KERNEL_CS,
					 GATE_INTERRUPT, 0, 0);
	desc_ptr descr = idt_descr_for(idt_table);
	load_idt(&descr);
}

void idt_init_early_handlers() { idt_setup_early_handler(); }

} // namespace tarvo
