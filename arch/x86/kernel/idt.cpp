// The interrupt descriptor table: one 256-gate table, filled in stages while
// the kernel starts (early stubs, early traps, page fault, default
// exceptions), then sealed: every CPU loads it from a read-only alias in
// the entry-area region, and the table itself is write-protected.
#include <asm/cpu_entry_area.h>
#include <asm/cpu_setup.h>
#include <asm/desc.h>
#include <asm/guard_pages.h>
#include <asm/hw_irq.h>
#include <asm/paravirt.h>
#include <asm/segment.h>
#include <asm/setup.h>
#include <asm/traps.h>
#include <tarvo/bitops.h>
#include <tarvo/bug.h>
#include <tarvo/page.h>

namespace tarvo {

extern "C" const char early_idt_handler_array[NUM_EXCEPTION_VECTORS][EARLY_IDT_HANDLER_SIZE];

// In initialised data: the table must survive the clearing of the bss,
// which runs with the early gates live.
__attribute__((section(".data..page_aligned"), aligned(4096))) gate_desc idt_table[IDT_ENTRIES];

// Vectors whose gate came from a gate table or a system-gate add.
static unsigned long system_vector_bitmap[IDT_ENTRIES / BITS_PER_LONG];

// Set once the table is final; no gate changes afterwards.
bool idt_sealed;

extern "C" const char irq_entries_start[];
extern "C" const char spurious_entries_start[];
constexpr unsigned int IRQ_ENTRY_STUB_SIZE = 8;

struct idt_gate_spec {
	u32 vector;
	u32 segment;
	u16 bits; // IST, type, privilege level, present
	void (*handler)();
};

static constexpr u16 gate_bits(unsigned int ist, unsigned int dpl)
{
	return static_cast<u16>(ist | (GATE_INTERRUPT << 8) | (dpl << 13) | (1u << 15));
}

// IST slots of the task-state segment (see the exception-stack layout).
constexpr unsigned int IST_INDEX_DF = 1;
constexpr unsigned int IST_INDEX_NMI = 2;
constexpr unsigned int IST_INDEX_DB = 3;
constexpr unsigned int IST_INDEX_MCE = 4;

#define INTG(vector, handler) { (vector), __KERNEL_CS, gate_bits(0, 0), (handler) }
#define SYSG(vector, handler) { (vector), __KERNEL_CS, gate_bits(0, 3), (handler) }
#define ISTG(vector, handler, ist) { (vector), __KERNEL_CS, gate_bits((ist), 0), (handler) }

static const idt_gate_spec idt_early_traps[] = {
	INTG(X86_TRAP_DB, asm_exc_debug),
	SYSG(X86_TRAP_BP, asm_exc_int3),
	INTG(X86_TRAP_VE, asm_exc_virtualization_exception),
};

static const idt_gate_spec idt_early_page_fault[] = {
	INTG(X86_TRAP_PF, asm_exc_page_fault),
};

static const idt_gate_spec idt_default_traps[] = {
	INTG(X86_TRAP_DE, asm_exc_divide_error),
	ISTG(X86_TRAP_NMI, asm_exc_nmi, IST_INDEX_NMI),
	INTG(X86_TRAP_BR, asm_exc_bounds),
	INTG(X86_TRAP_UD, asm_exc_invalid_op),
	INTG(X86_TRAP_NM, asm_exc_device_not_available),
	INTG(X86_TRAP_OLD_MF, asm_exc_coproc_segment_overrun),
	INTG(X86_TRAP_TS, asm_exc_invalid_tss),
	INTG(X86_TRAP_NP, asm_exc_segment_not_present),
	INTG(X86_TRAP_SS, asm_exc_stack_segment),
	INTG(X86_TRAP_GP, asm_exc_general_protection),
	INTG(X86_TRAP_SPURIOUS, asm_exc_spurious_interrupt_bug),
	INTG(X86_TRAP_MF, asm_exc_coprocessor_error),
	INTG(X86_TRAP_AC, asm_exc_alignment_check),
	INTG(X86_TRAP_XF, asm_exc_simd_coprocessor_error),
	ISTG(X86_TRAP_DF, asm_exc_double_fault, IST_INDEX_DF),
	ISTG(X86_TRAP_DB, asm_exc_debug, IST_INDEX_DB),
	ISTG(X86_TRAP_MC, asm_exc_machine_check, IST_INDEX_MCE),
	SYSG(X86_TRAP_OF, asm_exc_overflow),
};

static void idt_write_gate(unsigned int vector, unsigned long handler, u16 bits)
{
	gate_desc g = make_gate(handler, __KERNEL_CS, GATE_INTERRUPT, 0, 0);
	g.bits = bits;
	pv_ops.cpu.write_idt_entry(idt_table, static_cast<int>(vector), &g);
}

static void idt_install_table(const idt_gate_spec* table, size_t count, bool sys)
{
	for (size_t i = 0; i < count; i++) {
		const idt_gate_spec& spec = table[i];
		idt_write_gate(spec.vector, reinterpret_cast<unsigned long>(spec.handler), spec.bits);
		if (sys)
			set_bit(spec.vector, system_vector_bitmap);
	}
}

// The system vectors with a handler of their own.
extern "C" {
void asm_sysvec_apic_timer_interrupt();
void asm_sysvec_reschedule_ipi();
void asm_sysvec_call_function();
void asm_sysvec_call_function_single();
void asm_sysvec_reboot();
void asm_sysvec_x86_platform_ipi();
void asm_sysvec_thermal();
void asm_sysvec_threshold();
void asm_sysvec_deferred_error();
void asm_sysvec_irq_work();
void asm_sysvec_spurious_apic_interrupt();
void asm_sysvec_error_interrupt();
}

static const idt_gate_spec idt_system_gates[] = {
	INTG(RESCHEDULE_VECTOR, asm_sysvec_reschedule_ipi),
	INTG(CALL_FUNCTION_VECTOR, asm_sysvec_call_function),
	INTG(CALL_FUNCTION_SINGLE_VECTOR, asm_sysvec_call_function_single),
	INTG(REBOOT_VECTOR, asm_sysvec_reboot),
	INTG(THERMAL_APIC_VECTOR, asm_sysvec_thermal),
	INTG(THRESHOLD_APIC_VECTOR, asm_sysvec_threshold),
	INTG(DEFERRED_ERROR_VECTOR, asm_sysvec_deferred_error),
	INTG(LOCAL_TIMER_VECTOR, asm_sysvec_apic_timer_interrupt),
	INTG(X86_PLATFORM_IPI_VECTOR, asm_sysvec_x86_platform_ipi),
	INTG(IRQ_WORK_VECTOR, asm_sysvec_irq_work),
	INTG(SPURIOUS_APIC_VECTOR, asm_sysvec_spurious_apic_interrupt),
	INTG(ERROR_APIC_VECTOR, asm_sysvec_error_interrupt),
};

bool idt_system_vector_used(unsigned int vector) { return vector < IDT_ENTRIES && test_bit(vector, system_vector_bitmap); }

void idt_set_gate(unsigned int vector, void (*handler)())
{
	BUG_ON(vector > 255);
	idt_write_gate(vector, reinterpret_cast<unsigned long>(handler), gate_bits(0, 0));
}

void idt_add_system_gate(unsigned int vector, void (*handler)())
{
	if (WARN_ON(vector < FIRST_SYSTEM_VECTOR || vector >= IDT_ENTRIES) || WARN_ON(idt_sealed) ||
	    WARN_ON(test_and_set_bit(vector, system_vector_bitmap)))
		return;
	idt_write_gate(vector, reinterpret_cast<unsigned long>(handler), gate_bits(0, 0));
}

// What every CPU loads: the table itself until sealing, its read-only alias
// afterwards. In initialised data, like the table.
static desc_ptr idt_descr = { static_cast<u16>(IDT_ENTRIES * sizeof(gate_desc) - 1), 0 };

void idt_load_current() { pv_ops.cpu.load_idt(&idt_descr); }

void idt_load_empty()
{
	desc_ptr empty = { 0, 0 };
	pv_ops.cpu.load_idt(&empty);
}

extern "C" void idt_setup_early_handler()
{
	idt_descr.address = reinterpret_cast<unsigned long>(idt_table);
	for (unsigned int i = 0; i < NUM_EXCEPTION_VECTORS; i++)
		idt_write_gate(i, reinterpret_cast<unsigned long>(early_idt_handler_array[i]), gate_bits(0, 0));
	idt_load_current();
}

void idt_init_early_handlers() { idt_setup_early_handler(); }

void idt_init_early_traps()
{
	idt_install_table(idt_early_traps, ARRAY_SIZE(idt_early_traps), true);
	idt_load_current();
}

void idt_init_early_page_fault()
{
	idt_install_table(idt_early_page_fault, ARRAY_SIZE(idt_early_page_fault), true);
}

// Vectors 21-31 get no gate from the tables; their early stubs live in
// start-up code, so give them a handler that reports the exception.
static void idt_init_unexpected()
{
	for (unsigned int v = FIRST_UNEXPECTED_VECTOR; v < NUM_EXCEPTION_VECTORS; v++) {
		const char* stub = unexpected_exception_stubs + (v - FIRST_UNEXPECTED_VECTOR) * UNEXPECTED_STUB_SIZE;
		idt_write_gate(v, reinterpret_cast<unsigned long>(stub), gate_bits(0, 0));
	}
}

void idt_init_traps()
{
	idt_install_table(idt_default_traps, ARRAY_SIZE(idt_default_traps), true);
	idt_init_unexpected();
}

static void idt_seal()
{
	unsigned long table = reinterpret_cast<unsigned long>(idt_table);
	entry_area_set_pte(CPU_ENTRY_AREA_RO_IDT, __pa(table), __PAGE_KERNEL_RO & __default_kernel_pte_mask);
	idt_descr.address = CPU_ENTRY_AREA_RO_IDT;
	idt_load_current();
	WARN_ON(!kernel_image_page_make_ro(table));
	idt_sealed = true;
}

// The device and system gates, then the seal: after this no gate changes.
void idt_init_device_gates()
{
	idt_install_table(idt_system_gates, ARRAY_SIZE(idt_system_gates), true);
	for (unsigned int v = FIRST_EXTERNAL_VECTOR; v < FIRST_SYSTEM_VECTOR; v++) {
		if (test_bit(v, system_vector_bitmap))
			continue;
		const char* stub = irq_entries_start + (v - FIRST_EXTERNAL_VECTOR) * IRQ_ENTRY_STUB_SIZE;
		idt_write_gate(v, reinterpret_cast<unsigned long>(stub), gate_bits(0, 0));
	}
	for (unsigned int v = FIRST_SYSTEM_VECTOR; v < IDT_ENTRIES; v++) {
		if (test_bit(v, system_vector_bitmap))
			continue;
		const char* stub = spurious_entries_start + (v - FIRST_SYSTEM_VECTOR) * IRQ_ENTRY_STUB_SIZE;
		idt_write_gate(v, reinterpret_cast<unsigned long>(stub), gate_bits(0, 0));
	}
	idt_seal();
}

} // namespace tarvo

namespace tarvo {

void exception_gates_init()
{
	// The boot CPU's own descriptor table, every CPU's entry area (which
	// holds the exception stacks and their guard pages), and the guard page
	// below the initial stack.
	gdt_page_init(0);
	load_direct_gdt(0);
	entry_areas_setup();
	init_stack_guard_setup();

	cpu_exception_setup();
	idt_init_traps();
	cpu_state_setup();
	// The table is sealed by the interrupt step, after the device gates.
}

} // namespace tarvo
