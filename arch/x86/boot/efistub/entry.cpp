// Entry of the firmware stub, as a UEFI application or through the EFI
// handover entry, and the common path that ends in the kernel.
#include "guids.h"
#include "options.h"
#include "stub.h"

#include "../bootparam.h"
#include "../compressed/console.h"
#include "../compressed/elf_place.h"
#include "../compressed/misc.h"

namespace tarvo::efi {

namespace {

constexpr u64 KERNEL_ALIGN = 0x1000000;
constexpr u64 KERNEL_TEXT_SIZE = 0xa00000;
constexpr u8 LOADER_TYPE_EFI = 0x21;

// A failure of the common path: its status and the message of the step.
struct stub_failure {
	efi_status status;
	const char* message;
};

bool is_apple_firmware()
{
	static constexpr char16_t apple[] = u"Apple";
	const char16_t* v = stub.systab->fw_vendor;
	if (!v)
		return false;
	for (u32 i = 0; i < sizeof(apple) / sizeof(apple[0]); i++) {
		if (v[i] != apple[i])
			return false;
	}
	return true;
}

void find_firmware_services()
{
	auto* dxe = static_cast<efi_dxe_services_table*>(find_config_table(DXE_SERVICES_TABLE_GUID));
	if (dxe && dxe->hdr.signature != DXE_SERVICES_SIGNATURE) {
		stub_warn("Ignoring DXE services table: invalid signature\n");
		dxe = nullptr;
	}
	stub.dxe = dxe;
	void* memattr = nullptr;
	if (efi_failed(bs()->locate_protocol(&MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr, &memattr)))
		memattr = nullptr;
	stub.memattr = static_cast<efi_memory_attribute_protocol*>(memattr);
}

stub_failure place_kernel(u64* entry)
{
	const u64 size = boot::kernel_needed_size(boot::z_output_len, boot::z_kernel_total_size);
	u64 address;
	efi_status status = slot_alloc(size, KERNEL_ALIGN, 0, EFI_LOADER_CODE, KERNEL_ALIGN, ~0ULL, &address);
	if (efi_failed(status))
		return {status, "Failed to decompress kernel\n"};
	long offset = boot::unpack_kernel(to_ptr<u8>(address), KERNEL_ALIGN, stub_decompress_error);
	if (offset < 0) {
		stub_free_pages(size, address);
		return {EFI_LOAD_ERROR, "Failed to decompress kernel\n"};
	}
	status = adjust_memory_protection(address, KERNEL_TEXT_SIZE);
	if (efi_failed(status))
		return {status, "Failed to decompress kernel\n"};
	*entry = address + static_cast<u64>(offset);
	return {EFI_SUCCESS, nullptr};
}

stub_failure load_initrd(boot_params* bp)
{
	initrd_table* initrd = nullptr;
	efi_status status = fetch_initrd(stub.loaded_image, bp->hdr.initrd_addr_max, ~0ULL, &initrd);
	if (efi_failed(status))
		return {status, nullptr};
	if (initrd && initrd->size) {
		bp->hdr.ramdisk_image = static_cast<u32>(initrd->base);
		bp->ext_ramdisk_image = static_cast<u32>(initrd->base >> 32);
		bp->hdr.ramdisk_size = static_cast<u32>(initrd->size);
		bp->ext_ramdisk_size = static_cast<u32>(initrd->size >> 32);
	}
	return {EFI_SUCCESS, nullptr};
}

void allow_unaccepted_memory()
{
	void* p;
	if (efi_failed(bs()->locate_protocol(&MEMORY_ACCEPT_PROTOCOL_GUID, nullptr, &p)))
		return;
	auto* proto = static_cast<efi_memory_accept_protocol*>(p);
	if (efi_failed(proto->allow_unaccepted_memory(proto)))
		stub_err("Memory acceptance protocol failed\n");
}

// Everything up to the kernel's entry address; a failure names its step.
stub_failure prepare_kernel(boot_params* bp, efi_handle handle, u64* entry)
{
	find_firmware_services();
	efi_status status = efi_setup_5level_paging();
	if (efi_failed(status))
		return {status, "efi_setup_5level_paging() failed!\n"};

	status = parse_stub_options(to_ptr<const char>(boot_cmd_line_ptr(bp)));
	if (efi_failed(status))
		return {status, "Failed to parse options\n"};
	if (stub_opts.mem_encrypt > 0)
		bp->hdr.xloadflags |= XLF_MEM_ENCRYPTION;

	stub_failure f = place_kernel(entry);
	if (efi_failed(f.status))
		return f;
	f = load_initrd(bp);
	if (efi_failed(f.status))
		return f;

	if (!bp->secure_boot)
		bp->secure_boot = get_secure_boot_mode();
	enable_reset_attack_mitigation();
	install_random_seed();
	save_tpm_event_log();
	init_graphics_output(bp);
	preserve_pci_roms(bp);
	if (is_apple_firmware())
		apply_apple_quirk();
	allow_unaccepted_memory();

	status = exit_boot(bp, handle);
	if (efi_failed(status))
		return {status, "exit_boot() failed!\n"};
	return {EFI_SUCCESS, nullptr};
}

[[noreturn]] void enter_kernel(u64 entry, boot_params* bp)
{
	switch_to_4level();
	// The firmware's interrupt table is no place to take an interrupt in.
	asm volatile("cli\n\tjmp *%0" : : "r"(entry), "S"(bp) : "memory");
	__builtin_unreachable();
}

} // namespace

void stub_exit(efi_handle handle, efi_status status)
{
	bs()->exit(handle, status, 0, nullptr);
	for (;;)
		asm volatile("hlt");
}

void stub_decompress_error(const char* message) { stub_warn("Decompression failed: %s\n", message); }

void efi_stub_entry(efi_handle handle, efi_system_table* systab, boot_params* bp)
{
	stub.image = handle;
	stub.systab = systab;
	stub.bp = bp;
	boot::boot_params_ptr = bp;
	boot::console_page = bp;
	if (systab->hdr.signature != EFI_SYSTEM_TABLE_SIGNATURE)
		stub_exit(handle, EFI_INVALID_PARAMETER);

	u64 entry = 0;
	stub_failure f = prepare_kernel(bp, handle, &entry);
	if (!efi_failed(f.status))
		enter_kernel(entry, bp);

	if (f.message)
		stub_err("%s", f.message);
	stub_err("efi_stub_entry() failed!\n");
	// Past the first ExitBootServices call the firmware may not be entered again.
	if (stub.boot_services_ended) {
		stub_early_console();
		boot::halt_with_error("Cannot return to the firmware after ExitBootServices");
	}
	stub_exit(handle, f.status);
}

} // namespace tarvo::efi

using namespace tarvo;
using namespace tarvo::efi;

extern "C" EFIAPI efi_status pe_entry(efi_handle handle, efi_system_table* systab)
{
	stub.systab = systab;
	if (systab->hdr.signature != EFI_SYSTEM_TABLE_SIGNATURE)
		stub_exit(handle, EFI_INVALID_PARAMETER);

	void* li = nullptr;
	efi_status status = bs()->handle_protocol(handle, &LOADED_IMAGE_PROTOCOL_GUID, &li);
	if (efi_failed(status)) {
		stub_err("Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
		stub_exit(handle, status);
	}
	stub.loaded_image = static_cast<efi_loaded_image*>(li);

	u64 page;
	status = allocate_pages_below(sizeof(boot_params), &page, ~0ULL);
	if (efi_failed(status))
		stub_exit(handle, status);
	boot_params* bp = to_ptr<boot_params>(page);
	__builtin_memset(bp, 0, sizeof(*bp));
	bp->hdr.type_of_loader = LOADER_TYPE_EFI;
	bp->hdr.root_flags = 1;
	bp->hdr.vid_mode = 0xffff;
	bp->hdr.initrd_addr_max = 0x7fffffff;

	u32 length = 0;
	char* cmdline = convert_load_options(stub.loaded_image, &length);
	if (!cmdline) {
		stub_free_pages(sizeof(boot_params), page);
		stub_exit(handle, EFI_OUT_OF_RESOURCES);
	}
	bp->hdr.cmd_line_ptr = static_cast<u32>(to_addr(cmdline));
	bp->ext_cmd_line_ptr = static_cast<u32>(to_addr(cmdline) >> 32);
	efi_stub_entry(handle, systab, bp);
}

// The handover entry's C half: the assembly half cleared the image's bss.
extern "C" void handover_stub_entry(efi_handle handle, efi_system_table* systab, boot_params* bp)
{
	efi_stub_entry(handle, systab, bp);
}
