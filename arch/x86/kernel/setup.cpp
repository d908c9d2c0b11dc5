// Architecture set-up on the boot CPU, in the order the start-up needs:
// command line, early traps and CPU identification, the firmware memory
// map and the boot loader's setup data, early parameters, NX, and the
// real page-fault handler. Steps of subsystems that do not exist yet (the
// early allocator and its reservations, EFI, ACPI, hypervisors, the kernel
// page tables, resources) take their places when those arrive.
#include <asm/acpi.h>
#include <asm/apic.h>
#include <asm/cpu_probe.h>
#include <asm/e820.h>
#include <asm/mem_encrypt.h>
#include <asm/pat.h>
#include <asm/io_apic.h>
#include <asm/mpspec.h>
#include <asm/early_ioremap.h>
#include <asm/extable.h>
#include <asm/mm_init.h>
#include <asm/msr.h>
#include <asm/page_types.h>
#include <asm/rtc.h>
#include <asm/realmode.h>
#include <asm/setup.h>
#include <asm/time.h>
#include <asm/tsc.h>
#include <asm/setup_data.h>
#include <asm/topology_reg.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/printk.h>
#include <tarvo/string.h>

extern "C" char _text[], _end[];

namespace tarvo {

int early_console_option(const char* value);

unsigned long max_pfn;

static int earlyprintk_param(char* value) { return early_console_option(value); }
early_param("earlyprintk", earlyprintk_param);

// "mem" and "memmap" edit the memory map, which exists only after the
// firmware's map is read: their values wait for that step.
static char* mem_param_value;
static char* memmap_param_values[8];
static unsigned int memmap_param_count;

static int mem_param(char* value)
{
	if (!value)
		return -EINVAL;
	mem_param_value = value;
	return 0;
}
early_param("mem", mem_param);

static int memmap_param(char* value)
{
	if (!value)
		return -EINVAL;
	if (memmap_param_count < ARRAY_SIZE(memmap_param_values))
		memmap_param_values[memmap_param_count++] = value;
	return 0;
}
early_param("memmap", memmap_param);

// Their values are checked only now: a refused one is reported as the
// early pass reports malformed options.
static void memory_map_params_apply()
{
	if (mem_param_value && e820_parse_mem(mem_param_value) < 0)
		pr_warn("Malformed early option '%s'\n", "mem");
	for (unsigned int i = 0; i < memmap_param_count; i++)
		if (e820_parse_memmap(memmap_param_values[i]) < 0)
			pr_warn("Malformed early option '%s'\n", "memmap");
}

// --- Setup data ---------------------------------------------------------------

static bool setup_data_handle(u64 pa, const setup_data* hdr, void*)
{
	switch (hdr->type) {
	case SETUP_E820_EXT:
		e820__memory_setup_extended(reinterpret_cast<const setup_data*>(PAGE_OFFSET + pa));
		break;
	case SETUP_IMA:
		pr_warn("Passed IMA kexec data, but CONFIG_IMA not set. Ignoring.\n");
		break;
	default:
		// EFI data and random seeds go to subsystems not built yet.
		break;
	}
	return true;
}

// --- NX ---------------------------------------------------------------------

constexpr u64 EFER_NX = 1ULL << 11;

static void nx_setup()
{
	if (!boot_cpu_has(X86_FEATURE_NX)) {
		pr_notice("Notice: NX (Execute Disable) protection missing in CPU!\n");
		return;
	}
	u64 efer = native_read_msr(MSR_EFER);
	if (!(efer & EFER_NX))
		native_write_msr(MSR_EFER, efer | EFER_NX);
	pr_info("NX (Execute Disable) protection: active\n");
}

// --- EFI ----------------------------------------------------------------------

// The firmware stub signs the boot-parameter page "EL64" ("EL32" for a
// 32-bit firmware).
constexpr u32 EFI32_LOADER_SIGNATURE = 0x32334c45;
constexpr u32 EFI64_LOADER_SIGNATURE = 0x34364c45;

static bool booted_by_efi()
{
	u32 sig = boot_params.efi_info.efi_loader_signature;
	return sig == EFI32_LOADER_SIGNATURE || sig == EFI64_LOADER_SIGNATURE;
}

// The state the stub read from the firmware's variables.
constexpr u8 SECURE_BOOT_DISABLED = 2, SECURE_BOOT_ENABLED = 3;

static void secure_boot_report()
{
	if (!booted_by_efi())
		return;
	switch (boot_params.secure_boot) {
	case SECURE_BOOT_DISABLED:
		pr_info("Secure boot disabled\n");
		break;
	case SECURE_BOOT_ENABLED:
		pr_info("Secure boot enabled\n");
		break;
	default:
		pr_info("Secure boot could not be determined\n");
		break;
	}
}

static void kernel_image_ram_check()
{
	u64 start = reinterpret_cast<u64>(_text) - __START_KERNEL_map + phys_base;
	u64 end = reinterpret_cast<u64>(_end) - __START_KERNEL_map + phys_base;
	if (e820__mapped_all(start, end, E820_TYPE_RAM))
		return;
	pr_warn(".text .data .bss are not marked as E820_TYPE_RAM!\n");
	// Normalising keeps the higher type where ranges overlap: whatever
	// else covers the image goes first, or the image stays unusable.
	e820__range_remove(start, end - start, e820_type{}, false);
	e820__range_add(start, end - start, E820_TYPE_RAM);
}

// The firmware's description of processors and interrupt controllers:
// the MADT (or the MP table), the local APIC's page and the IO-APICs.
static void interrupt_tables_setup()
{
	topo_boot_cpu_init();
	apic_static_calls_init();
	lapic_check_x2apic();
	mp_find_config();
	acpi_boot_tables_find();
	(void)acpi_boot_early_init();
	mp_get_config(true);
	(void)acpi_boot_tables_parse();
	mp_get_config(false);
	lapic_init_mappings();
	topo_apply_early_limits();
	topo_finalize_cpu_numbers();
	ioapic_mappings_init();
}

void arch_setup()
{
	pr_info("Command line: %s\n", boot_command_line);

	idt_init_early_traps();
	cpu_early_init();

	early_reserve_memory();

	e820__memory_setup();
	setup_data_walk(setup_data_handle, nullptr, "setup");

	// The early parameters, the early console among them: the log keeps
	// what was printed before it.
	early_params_parse_boot();
	initrd_reserve();
	nx_setup();
	memory_map_params_apply();
	e820__finish_early_params();
	e820__reserve_setup_data();
	tsc_early_start();

	pat_choose_at_boot();
	kernel_image_ram_check();
	e820__table_normalize(e820_table);
	max_pfn = e820__end_of_ram_pfn();
	brk_seal();
	e820__memblock_setup();
	realmode_reserve();
	encryption_boot_sizing();
	kernel_pagetables_build();
	// Firmware tables and device memory are read through these from here on.
	early_ioremap_table_init();

	idt_init_early_page_fault();
	secure_boot_report();
	initrd_place();
	x86_paging_setup();
	io_delay_init();
	interrupt_tables_setup();
	e820__setup_pci_gap();
	time_register_refined_jiffies();
}

} // namespace tarvo
