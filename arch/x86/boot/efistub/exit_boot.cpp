// Leaving the firmware's boot services: the final memory map, its key, and
// its conversion into the e820 table of boot_params.
#include "options.h"
#include "stub.h"
#include "unaccepted.h"

#include "../bootparam.h"

namespace tarvo::efi {

namespace {

// e820 extension record: a setup_data header and the entries beyond 128.
constexpr u64 EXT_HEADER = 16;
constexpr u64 E820_ENTRY = 20;
constexpr u64 EXT_RESERVE_OVER = E820_TABLE_ENTRIES - MEMMAP_SPARE_SLOTS;

u8* e820_extension;
u64 e820_extension_size;

constexpr u32 E820_RAM = 1, E820_RESERVED = 2, E820_ACPI = 3, E820_NVS = 4, E820_UNUSABLE = 5,
	      E820_PMEM = 7;

// e820 type of a UEFI memory type; 0 for types that get no entry.
u32 e820_type_of(u32 efi_type)
{
	static constexpr u8 table[16] = {
		E820_RESERVED, E820_RAM,      E820_RAM,  E820_RAM,      E820_RAM,      E820_RESERVED,
		E820_RESERVED, E820_RAM,      E820_UNUSABLE, E820_ACPI, E820_NVS,      E820_RESERVED,
		E820_RESERVED, E820_RESERVED, E820_PMEM, E820_RAM,
	};
	return efi_type < 16 ? table[efi_type] : 0;
}

efi_status reserve_e820_extension(u64 descriptors)
{
	if (descriptors <= EXT_RESERVE_OVER)
		return EFI_SUCCESS;
	if (e820_extension) {
		free_pool(e820_extension);
		e820_extension = nullptr;
		e820_extension_size = 0;
	}
	const u64 size = EXT_HEADER + E820_ENTRY * (descriptors - EXT_RESERVE_OVER);
	efi_status status = allocate_pool(EFI_LOADER_DATA, size, reinterpret_cast<void**>(&e820_extension));
	if (!efi_failed(status))
		e820_extension_size = size;
	return status;
}

} // namespace

void append_setup_data(boot_params* bp, u64 record)
{
	if (!bp->hdr.setup_data) {
		bp->hdr.setup_data = record;
		return;
	}
	setup_data* sd = to_ptr<setup_data>(bp->hdr.setup_data);
	while (sd->next)
		sd = to_ptr<setup_data>(sd->next);
	sd->next = record;
}

efi_status fill_efi_info(boot_memmap_record* map, void* context)
{
	boot_params* bp = static_cast<boot_params*>(context);
	tarvo::efi_info ei;
	const u64 systab = to_addr(stub.systab);
	const u64 descs = to_addr(map->map);
	ei.efi_loader_signature = EFI64_LOADER_SIGNATURE;
	ei.efi_systab = static_cast<u32>(systab);
	ei.efi_systab_hi = static_cast<u32>(systab >> 32);
	ei.efi_memdesc_size = static_cast<u32>(map->descriptor_size);
	ei.efi_memdesc_version = map->descriptor_version;
	ei.efi_memmap = static_cast<u32>(descs);
	ei.efi_memmap_hi = static_cast<u32>(descs >> 32);
	ei.efi_memmap_size = static_cast<u32>(map->memory_map_size);
	bp->efi_info = ei;
	return EFI_SUCCESS;
}

efi_status exit_boot_services_retry(efi_handle handle, void* context, exit_callback cb)
{
	if (stub_opts.early_pci_dma_disabled)
		disable_bridge_busmaster();

	boot_memmap_record* map;
	efi_status status = get_memory_map(&map, true);
	if (efi_failed(status))
		return status;
	status = cb(map, context);
	if (efi_failed(status)) {
		free_memory_map(map, true);
		return status;
	}

	// From the first attempt on, only GetMemoryMap and ExitBootServices may be called.
	stub.boot_services_ended = true;
	status = bs()->exit_boot_services(handle, map->map_key);
	if (status != EFI_INVALID_PARAMETER)
		return status;

	// The map changed under us: read it again into the same block, no allocation.
	map->memory_map_size = map->buffer_size;
	status = bs()->get_memory_map(&map->memory_map_size, reinterpret_cast<efi_memory_desc*>(map->map),
				      &map->map_key, &map->descriptor_size, &map->descriptor_version);
	if (efi_failed(status))
		return status;
	status = cb(map, context);
	if (efi_failed(status))
		return status;
	return bs()->exit_boot_services(handle, map->map_key);
}

efi_status convert_memory_map(boot_params* bp, u8* extension, u64 extension_size)
{
	const tarvo::efi_info ei = bp->efi_info;
	const u8* descs = to_ptr<const u8>(ei.efi_memmap | (u64(ei.efi_memmap_hi) << 32));
	const u64 desc_size = ei.efi_memdesc_size;
	const u64 n = desc_size ? ei.efi_memmap_size / desc_size : 0;
	boot_e820_entry* ext = extension ? reinterpret_cast<boot_e820_entry*>(extension + EXT_HEADER) : nullptr;

	u64 written = 0;
	boot_e820_entry* prev = nullptr;
	for (u64 i = 0; i < n; i++) {
		const efi_memory_desc* d = reinterpret_cast<const efi_memory_desc*>(descs + i * desc_size);
		const u64 start = d->phys_addr, size = d->num_pages * EFI_PAGE_SIZE;
		if (d->type == EFI_UNACCEPTED_MEMORY)
			mark_unaccepted(start, start + size);
		const u32 type = e820_type_of(d->type);
		if (!type)
			continue;
		if (prev && prev->type == type && prev->addr + prev->size == start) {
			prev->size += size;
			continue;
		}
		if (written >= E820_TABLE_ENTRIES) {
			// Room for every descriptor still to come, checked at each entry.
			if (!ext || extension_size < EXT_HEADER + E820_ENTRY * (n - i))
				return EFI_BUFFER_TOO_SMALL;
			prev = &ext[written - E820_TABLE_ENTRIES];
		} else {
			prev = &bp->e820_table[written];
		}
		*prev = {start, size, type};
		written++;
	}

	if (written > E820_TABLE_ENTRIES) {
		setup_data* sd = reinterpret_cast<setup_data*>(extension);
		sd->next = 0;
		sd->type = SETUP_E820_EXT;
		sd->len = static_cast<u32>(E820_ENTRY * (written - E820_TABLE_ENTRIES));
		append_setup_data(bp, to_addr(extension));
		written = E820_TABLE_ENTRIES;
	}
	bp->e820_entries = static_cast<u8>(written);
	return EFI_SUCCESS;
}

efi_status exit_boot(boot_params* bp, efi_handle handle)
{
	boot_memmap_record* map;
	efi_status status = get_memory_map(&map, false);
	if (efi_failed(status))
		return status;
	const u64 n = map->memory_map_size / map->descriptor_size;
	status = reserve_e820_extension(n);
	if (!efi_failed(status))
		status = create_unaccepted_table(n, map);
	free_memory_map(map, false);
	if (efi_failed(status))
		return status;

	status = exit_boot_services_retry(handle, bp, fill_efi_info);
	if (efi_failed(status))
		return status;
	bp->alt_mem_k = 0x8000;
	return convert_memory_map(bp, e820_extension, e820_extension_size);
}

} // namespace tarvo::efi
