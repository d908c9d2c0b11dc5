// Memory from the firmware: map snapshots, page and pool allocations, and
// the choice of an aligned slot of free memory for the kernel.
#include "guids.h"
#include "stub.h"

namespace tarvo::efi {

efi_status allocate_pool(u32 type, u64 size, void** out) { return bs()->allocate_pool(type, size, out); }

void free_pool(void* p)
{
	if (p)
		bs()->free_pool(p);
}

efi_status get_memory_map(boot_memmap_record** out, bool install)
{
	const u32 type = install ? EFI_ACPI_RECLAIM_MEMORY : EFI_LOADER_DATA;
	u64 size = 0, key, desc_size = 0;
	u32 desc_version;
	efi_status status = bs()->get_memory_map(&size, nullptr, &key, &desc_size, &desc_version);
	if (status != EFI_BUFFER_TOO_SMALL)
		return EFI_LOAD_ERROR;

	// Spare room: allocating the block itself may split a descriptor.
	const u64 room = size + MEMMAP_SPARE_SLOTS * desc_size;
	boot_memmap_record* m;
	status = allocate_pool(type, sizeof(boot_memmap_record) + room, reinterpret_cast<void**>(&m));
	if (efi_failed(status))
		return status;
	if (install) {
		status = bs()->install_configuration_table(&BOOT_MEMMAP_TABLE_GUID, m);
		if (efi_failed(status)) {
			free_pool(m);
			return status;
		}
	}
	m->memory_map_size = room;
	m->buffer_size = room;
	status = bs()->get_memory_map(&m->memory_map_size, reinterpret_cast<efi_memory_desc*>(m->map),
				      &m->map_key, &m->descriptor_size, &m->descriptor_version);
	if (efi_failed(status)) {
		free_memory_map(m, install);
		return status;
	}
	*out = m;
	return EFI_SUCCESS;
}

void free_memory_map(boot_memmap_record* m, bool installed)
{
	if (installed)
		bs()->install_configuration_table(&BOOT_MEMMAP_TABLE_GUID, nullptr);
	free_pool(m);
}

efi_status allocate_pages_below(u64 size, u64* out, u64 highest)
{
	// With no limit (all ones) this wraps to all ones again: any address.
	u64 addr = ((highest + 1) & ~(EFI_PAGE_SIZE - 1)) - 1;
	efi_status status =
		bs()->allocate_pages(EFI_ALLOCATE_MAX_ADDRESS, EFI_LOADER_DATA, efi_size_to_pages(size), &addr);
	if (!efi_failed(status))
		*out = addr;
	return status;
}

void stub_free_pages(u64 size, u64 address)
{
	if (size)
		bs()->free_pages(address, efi_size_to_pages(size));
}

namespace {

bool slot_usable(const efi_memory_desc* d)
{
	return d->type == EFI_CONVENTIONAL_MEMORY && !(d->attribute & EFI_MEMORY_HOT_PLUGGABLE);
}

// Aligned slots for size bytes in one descriptor, written into its virt_addr
// field for the second pass; a descriptor whose numbers wrap has none.
u64 count_slots(efi_memory_desc* d, u64 size, u64 align, u64 lowest, u64 highest)
{
	d->virt_addr = 0;
	if (!slot_usable(d) || !d->num_pages || d->num_pages > (~0ULL - d->phys_addr) / EFI_PAGE_SIZE + 1)
		return 0;
	u64 end = d->phys_addr + d->num_pages * EFI_PAGE_SIZE - 1;
	if (end > highest)
		end = highest;
	if (end < size)
		return 0;
	u64 first = d->phys_addr > lowest ? d->phys_addr : lowest;
	if (first > ~0ULL - (align - 1))
		return 0;
	first = (first + align - 1) & ~(align - 1);
	u64 last = (end - size + 1) & ~(align - 1);
	if (first > last)
		return 0;
	d->virt_addr = (last - first) / align + 1;
	return d->virt_addr;
}

} // namespace

efi_status slot_alloc(u64 size, u64 align, u64 random, u32 type, u64 lowest, u64 highest, u64* out)
{
	boot_memmap_record* m;
	efi_status status = get_memory_map(&m, false);
	if (efi_failed(status))
		return status;
	if (align < EFI_PAGE_SIZE)
		align = EFI_PAGE_SIZE;
	if (!lowest)
		lowest = align;
	size = (size + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);

	const u64 n = m->memory_map_size / m->descriptor_size;
	u64 total = 0, reliable = 0;
	for (u64 i = 0; i < n; i++) {
		efi_memory_desc* d = memmap_desc(m, i);
		u64 slots = count_slots(d, size, align, lowest, highest);
		total += slots;
		if (d->attribute & EFI_MEMORY_MORE_RELIABLE)
			reliable += slots;
	}
	const bool reliable_only = reliable != 0;
	if (reliable_only)
		total = reliable;

	status = EFI_OUT_OF_RESOURCES;
	u64 target = (total * static_cast<u32>(random)) >> 32;
	for (u64 i = 0; total && i < n; i++) {
		efi_memory_desc* d = memmap_desc(m, i);
		if (!d->virt_addr || (reliable_only && !(d->attribute & EFI_MEMORY_MORE_RELIABLE)))
			continue;
		if (target >= d->virt_addr) {
			target -= d->virt_addr;
			continue;
		}
		u64 first = d->phys_addr > lowest ? d->phys_addr : lowest;
		u64 addr = ((first + align - 1) & ~(align - 1)) + target * align;
		status = bs()->allocate_pages(EFI_ALLOCATE_ADDRESS, type, size / EFI_PAGE_SIZE, &addr);
		if (!efi_failed(status))
			*out = addr;
		break;
	}
	free_memory_map(m, false);
	return status;
}

efi_status locate_handles(const efi_guid& protocol, efi_handle** out, u64* count)
{
	u64 size = 0;
	efi_status status = bs()->locate_handle(EFI_LOCATE_BY_PROTOCOL, &protocol, nullptr, &size, nullptr);
	if (status != EFI_BUFFER_TOO_SMALL)
		return efi_failed(status) ? status : EFI_NOT_FOUND;
	efi_handle* handles;
	status = allocate_pool(EFI_LOADER_DATA, size, reinterpret_cast<void**>(&handles));
	if (efi_failed(status))
		return status;
	status = bs()->locate_handle(EFI_LOCATE_BY_PROTOCOL, &protocol, nullptr, &size, handles);
	if (efi_failed(status)) {
		free_pool(handles);
		return status;
	}
	*out = handles;
	*count = size / sizeof(efi_handle);
	return EFI_SUCCESS;
}

} // namespace tarvo::efi
