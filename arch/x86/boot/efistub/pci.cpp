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

// The handles carrying PCI I/O, held for one or more walks.
class pci_devices {
public:
	pci_devices()
	{
		efi_status status = locate_handles(PCI_IO_PROTOCOL_GUID, &handles, &count);
		if (status == EFI_OUT_OF_RESOURCES)
			stub_err("Failed to allocate memory for 'pci_handle'\n");
		else if (efi_failed(status))
			stub_err("Failed to locate PCI I/O handles'\n");
		if (efi_failed(status)) {
			handles = nullptr;
			count = 0;
		}
	}
	~pci_devices() { free_pool(handles); }
	pci_devices(const pci_devices&) = delete;
	pci_devices& operator=(const pci_devices&) = delete;

	template <typename F>
	void each(F fn) const
	{
		for (u64 i = 0; i < count; i++) {
			void* p;
			if (!efi_failed(bs()->handle_protocol(handles[i], &PCI_IO_PROTOCOL_GUID, &p)))
				fn(handles[i], static_cast<efi_pci_io_protocol*>(p));
		}
	}

private:
	efi_handle* handles;
	u64 count;
};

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
	pci_devices devs;
	devs.each([bp](efi_handle, efi_pci_io_protocol* pci) {
		if (!pci->romimage || !pci->romsize || pci->romsize > ROM_SIZE_MAX)
			return;
		if (pci_rom_record* rom = copy_rom(pci))
			append_setup_data(bp, to_addr(rom));
	});
}

void disable_bridge_busmaster()
{
	pci_devices devs;
	// Drivers of devices behind bridges go first, so that none of them
	// relies on the bus mastering switched off below. Displays stay.
	devs.each([](efi_handle h, efi_pci_io_protocol* pci) {
		u64 seg, bus, dev, fn;
		efi_status status;
		if (efi_failed(pci->get_location(pci, &seg, &bus, &dev, &fn)) || !bus)
			return;
		u16 cls = config16(pci, PCI_CLASS_DEVICE, &status);
		if (!efi_failed(status) && cls != PCI_CLASS_DISPLAY_VGA)
			bs()->disconnect_controller(h, nullptr, nullptr);
	});
	devs.each([](efi_handle, efi_pci_io_protocol* pci) {
		efi_status status;
		if (config16(pci, PCI_CLASS_DEVICE, &status) != PCI_CLASS_BRIDGE_PCI || efi_failed(status))
			return;
		u16 command = config16(pci, PCI_COMMAND, &status);
		if (efi_failed(status) || !(command & PCI_COMMAND_MASTER))
			return;
		command &= static_cast<u16>(~PCI_COMMAND_MASTER);
		if (efi_failed(pci->pci.write(pci, EFI_PCI_IO_WIDTH_UINT16, PCI_COMMAND, 1, &command)))
			stub_err("Failed to disable PCI busmastering\n");
	});
}

} // namespace tarvo::efi
