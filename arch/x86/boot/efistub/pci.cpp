// PCI work before the kernel: option-ROM images kept as setup_data records,
// and bus mastering of bridges switched off on request.
#include "guids.h"
#include "stub.h"

#include "../bootparam.h"

namespace tarvo::efi {

namespace {

constexpr u64 ROM_SIZE_MAX = 0x1000000;
constexpr u32 PCI_COMMAND = 0x04, PCI_CLASS_DEVICE = 0x0a;
constexpr u16 PCI_COMMAND_MASTER = 0x4;
constexpr u16 PCI_CLASS_DISPLAY_VGA = 0x0300, PCI_CLASS_BRIDGE_PCI = 0x0604;

struct pci_rom_record {
	u64 next;
	u32 type;
	u32 len;
	u16 vendor;
	u16 devid;
	u32 pad;
	u64 romsize;
	u64 segment;
	u64 bus;
	u64 device;
	u64 function;
	u8 romdata[];
};
static_assert(sizeof(pci_rom_record) == 64);

efi_status pci_handles(efi_handle** handles, u64* count)
{
	efi_status status = locate_handles(PCI_IO_PROTOCOL_GUID, handles, count);
	if (status == EFI_OUT_OF_RESOURCES)
		stub_err("Failed to allocate memory for 'pci_handle'\n");
	else if (efi_failed(status))
		stub_err("Failed to locate PCI I/O handles'\n");
	return status;
}

efi_pci_io_protocol* pci_io(efi_handle h)
{
	void* p;
	if (efi_failed(bs()->handle_protocol(h, &PCI_IO_PROTOCOL_GUID, &p)))
		return nullptr;
	return static_cast<efi_pci_io_protocol*>(p);
}

u16 config16(efi_pci_io_protocol* pci, u32 offset, efi_status* status)
{
	u16 v = 0;
	*status = pci->pci.read(pci, EFI_PCI_IO_WIDTH_UINT16, offset, 1, &v);
	return v;
}

pci_rom_record* copy_rom(efi_pci_io_protocol* pci)
{
	pci_rom_record* rom;
	if (efi_failed(allocate_pool(EFI_LOADER_DATA, sizeof(*rom) + pci->romsize, reinterpret_cast<void**>(&rom)))) {
		stub_err("Failed to allocate memory for 'rom'\n");
		return nullptr;
	}
	__builtin_memset(rom, 0, sizeof(*rom));
	rom->type = SETUP_PCI;
	rom->len = static_cast<u32>(pci->romsize + sizeof(*rom) - sizeof(setup_data));
	rom->romsize = pci->romsize;
	efi_status status;
	rom->vendor = config16(pci, 0, &status);
	if (efi_failed(status)) {
		stub_err("Failed to read rom->vendor\n");
	} else {
		rom->devid = config16(pci, 2, &status);
		if (efi_failed(status))
			stub_err("Failed to read rom->devid\n");
	}
	if (!efi_failed(status))
		status = pci->get_location(pci, &rom->segment, &rom->bus, &rom->device, &rom->function);
	if (efi_failed(status)) {
		free_pool(rom);
		return nullptr;
	}
	__builtin_memcpy(rom->romdata, pci->romimage, pci->romsize);
	return rom;
}

} // namespace

void preserve_pci_roms(boot_params* bp)
{
	efi_handle* handles;
	u64 count;
	if (efi_failed(pci_handles(&handles, &count)))
		return;
	for (u64 i = 0; i < count; i++) {
		efi_pci_io_protocol* pci = pci_io(handles[i]);
		if (!pci || !pci->romimage || !pci->romsize || pci->romsize > ROM_SIZE_MAX)
			continue;
		if (pci_rom_record* rom = copy_rom(pci))
			append_setup_data(bp, to_addr(rom));
	}
	free_pool(handles);
}

void disable_bridge_busmaster()
{
	efi_handle* handles;
	u64 count;
	if (efi_failed(pci_handles(&handles, &count)))
		return;
	// Drivers of devices behind bridges go first, so that none of them
	// relies on the bus mastering switched off below. Displays stay.
	for (u64 i = 0; i < count; i++) {
		efi_pci_io_protocol* pci = pci_io(handles[i]);
		u64 seg, bus, dev, fn;
		efi_status status;
		if (!pci || efi_failed(pci->get_location(pci, &seg, &bus, &dev, &fn)) || !bus)
			continue;
		u16 cls = config16(pci, PCI_CLASS_DEVICE, &status);
		if (!efi_failed(status) && cls != PCI_CLASS_DISPLAY_VGA)
			bs()->disconnect_controller(handles[i], nullptr, nullptr);
	}
	for (u64 i = 0; i < count; i++) {
		efi_pci_io_protocol* pci = pci_io(handles[i]);
		efi_status status;
		if (!pci || config16(pci, PCI_CLASS_DEVICE, &status) != PCI_CLASS_BRIDGE_PCI || efi_failed(status))
			continue;
		u16 command = config16(pci, PCI_COMMAND, &status);
		if (efi_failed(status) || !(command & PCI_COMMAND_MASTER))
			continue;
		command &= static_cast<u16>(~PCI_COMMAND_MASTER);
		if (efi_failed(pci->pci.write(pci, EFI_PCI_IO_WIDTH_UINT16, PCI_COMMAND, 1, &command)))
			stub_err("Failed to disable PCI busmastering\n");
	}
	free_pool(handles);
}

} // namespace tarvo::efi
