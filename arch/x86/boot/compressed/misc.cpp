// extract_kernel: from the relocated entry to the kernel's entry address.
#include "misc.h"
#include "acpi.h"
#include "cmdline.h"
#include "console.h"
#include "early_serial.h"
#include "elf_place.h"
#include "heap.h"
#include "ident_map.h"
#include "layout.h"
#include "paging.h"
#include "window.h"

#include "../bootparam.h"
#include "../efistub/tdx.h"
#include "../efistub/unaccepted.h"

extern "C" char boot_heap_area[];

namespace tarvo::boot {

boot_params* boot_params_ptr;
u32 boot_window_fault;

namespace {

constexpr u64 MAX_PHYS_ADDR = 1ULL << 46;

void console_init(boot_params* bp)
{
	console_attach(bp);
	install_direct_pio();
	efi::detect_tdx_guest();
	serial_console_setup();
}

void print_hex_line(const char* label, u64 value)
{
	console_putstr(label);
	console_puthex(value);
	console_putstr("\n");
}

// "mem_encrypt=on" wins only when it comes after the first "mem_encrypt=off".
void note_mem_encrypt(boot_params* bp)
{
	int on = find_option_word("mem_encrypt=on");
	int off = find_option_word("mem_encrypt=off");
	if (on > off)
		bp->hdr.xloadflags |= XLF_MEM_ENCRYPTION;
}

void check_destination(unsigned long output, u64 needed)
{
	if (output & (MIN_KERNEL_ALIGN - 1))
		halt_with_error("Destination physical address inappropriately aligned");
	if (reinterpret_cast<unsigned long>(boot_heap_area) >= MAX_PHYS_ADDR)
		halt_with_error("Destination address too large");
	if (LOAD_PHYSICAL_ADDR + needed > KERNEL_IMAGE_SIZE)
		halt_with_error("Destination virtual address is beyond the kernel mapping area");
}

} // namespace

} // namespace tarvo::boot

unsigned long extract_kernel(tarvo::boot_params* bp, unsigned long output)
{
	using namespace tarvo;
	using namespace tarvo::boot;

	bp->hdr.loadflags &= ~KASLR_FLAG;
	boot_params_ptr = bp;
	note_mem_encrypt(bp);
	sanitize_boot_params(bp);

	console_init(bp);
	bp->acpi_rsdp_addr = find_acpi_root(bp);
	console_putstr("early console in extract_kernel\n");

	// Found before the image moved into the window; reported now that we can speak.
	if (boot_window_fault)
		halt_with_error(window_fault_message(static_cast<window_fault>(boot_window_fault)));

	boot_heap_init(reinterpret_cast<unsigned long>(boot_heap_area), BOOT_HEAP_SIZE);

	const u64 needed = kernel_needed_size(z_output_len, z_kernel_total_size);

	print_hex_line("input_data: 0x", reinterpret_cast<unsigned long>(input_data));
	print_hex_line("input_len: 0x", z_input_len);
	print_hex_line("output: 0x", output);
	print_hex_line("output_len: 0x", z_output_len);
	print_hex_line("kernel_total_size: 0x", z_kernel_total_size);
	print_hex_line("needed_size: 0x", needed);
	print_hex_line("trampoline_32bit: 0x", trampoline_32bit);

	check_destination(output, needed);
	// The kernel finds its whole footprint mapped, bss tail included: the
	// fault handler that would map it on demand is gone once it runs.
	add_ident_map(output, output + needed);

	console_putstr("\nDecompressing Tarvo... ");
	if (efi::find_unaccepted_table(bp)) {
		console_putstr("Accepting memory... ");
		efi::accept_range(output, needed);
	}
	long entry_offset = unpack_kernel(reinterpret_cast<u8*>(output), LOAD_PHYSICAL_ADDR, halt_with_error);

	console_putstr("done.\nBooting the kernel (entry_offset: 0x");
	console_puthex(static_cast<u64>(entry_offset));
	console_putstr(").\n");

	reset_boot_idt();
	if (spurious_nmi_count) {
		console_putstr("Spurious early NMIs ignored: ");
		console_putdec(spurious_nmi_count);
		console_putstr("\n");
	}
	return output + static_cast<unsigned long>(entry_offset);
}
