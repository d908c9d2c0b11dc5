// The unaccepted-memory bitmap: 2 MiB per bit from base_address.
#include "guids.h"
#include "stub.h"
#include "tdx.h"
#include "unaccepted.h"

#include "../bootparam.h"
#include "../compressed/acpi.h"
#include "../compressed/console.h"
#include "../compressed/phys.h"

namespace tarvo::efi {

unaccepted_memory_table* unaccepted_table;

namespace {

constexpr const char UNKNOWN_VERSION[] = "Unknown version of unaccepted memory table\n";

u64 round_down(u64 v, u64 unit) { return v & ~(unit - 1); }
u64 round_up(u64 v, u64 unit) { return (v + unit - 1) & ~(unit - 1); }

bool test_bit(const u8* map, u64 bit) { return map[bit / 8] & (1u << (bit % 8)); }

void assign_bits(u8* map, u64 from, u64 to, bool set)
{
	for (u64 bit = from; bit < to; bit++) {
		if (set)
			map[bit / 8] |= static_cast<u8>(1u << (bit % 8));
		else
			map[bit / 8] &= static_cast<u8>(~(1u << (bit % 8)));
	}
}

u64 find_next(const u8* map, u64 from, u64 limit, bool set)
{
	while (from < limit && test_bit(map, from) != set)
		from++;
	return from;
}

u64 bitmap_reach(const unaccepted_memory_table* t)
{
	return t->base_address + t->size * 8 * t->granule_size;
}

} // namespace

efi_status create_unaccepted_table(u64 count, boot_memmap_record* map)
{
	auto* existing = static_cast<unaccepted_memory_table*>(find_config_table(UNACCEPTED_MEMORY_TABLE_GUID));
	if (existing) {
		if (existing->version != 1) {
			stub_err("%s", UNKNOWN_VERSION);
			return EFI_UNSUPPORTED;
		}
		unaccepted_table = existing;
		return EFI_SUCCESS;
	}

	u64 low = ~0ULL, high = 0;
	for (u64 i = 0; i < count; i++) {
		const efi_memory_desc* d = memmap_desc(map, i);
		if (d->type != EFI_UNACCEPTED_MEMORY)
			continue;
		const u64 end = d->phys_addr + d->num_pages * EFI_PAGE_SIZE;
		low = d->phys_addr < low ? d->phys_addr : low;
		high = end > high ? end : high;
	}
	if (!high)
		return EFI_SUCCESS;

	const u64 base = round_down(low, UNACCEPTED_UNIT);
	const u64 span = round_up(high, UNACCEPTED_UNIT) - base;
	const u64 bytes = (span + UNACCEPTED_UNIT * 8 - 1) / (UNACCEPTED_UNIT * 8);
	unaccepted_memory_table* t;
	efi_status status = allocate_pool(EFI_ACPI_RECLAIM_MEMORY, sizeof(*t) + bytes, reinterpret_cast<void**>(&t));
	if (efi_failed(status)) {
		stub_err("Failed to allocate unaccepted memory config table\n");
		return status;
	}
	t->version = 1;
	t->granule_size = UNACCEPTED_UNIT;
	t->base_address = base;
	t->size = bytes;
	__builtin_memset(t->bitmap, 0, bytes);
	status = bs()->install_configuration_table(&UNACCEPTED_MEMORY_TABLE_GUID, t);
	if (efi_failed(status)) {
		free_pool(t);
		stub_err("Failed to install unaccepted memory config table!\n");
		return status;
	}
	unaccepted_table = t;
	return EFI_SUCCESS;
}

void mark_unaccepted(u64 start, u64 end)
{
	unaccepted_memory_table* t = unaccepted_table;
	const u64 unit = t ? t->granule_size : UNACCEPTED_UNIT;
	if (!t || end - start < 2 * unit) {
		accept_platform_range(start, end);
		return;
	}
	// Partial units at both ends cannot be described by a bit.
	if (start & (unit - 1)) {
		accept_platform_range(start, round_up(start, unit));
		start = round_up(start, unit);
	}
	if (end & (unit - 1)) {
		accept_platform_range(round_down(end, unit), end);
		end = round_down(end, unit);
	}
	if (start < t->base_address) {
		const u64 below = end < t->base_address ? end : t->base_address;
		accept_platform_range(start, below);
		if (end <= t->base_address)
			return;
		start = t->base_address;
	}
	const u64 reach = bitmap_reach(t);
	if (end > reach) {
		accept_platform_range(start > reach ? start : reach, end);
		if (start >= reach)
			return;
		end = reach;
	}
	assign_bits(t->bitmap, (start - t->base_address) / unit, (end - t->base_address) / unit, true);
}

void accept_range(u64 start, u64 size)
{
	unaccepted_memory_table* t = unaccepted_table;
	if (!t || start + size <= t->base_address)
		return;
	const u64 unit = t->granule_size;
	const u64 first = ((start > t->base_address ? start : t->base_address) - t->base_address) / unit;
	u64 end = start + size - t->base_address;
	const u64 reach = t->size * 8 * unit;
	const u64 last = round_up(end < reach ? end : reach, unit) / unit;

	for (u64 bit = find_next(t->bitmap, first, last, true); bit < last;
	     bit = find_next(t->bitmap, bit, last, true)) {
		const u64 stop = find_next(t->bitmap, bit, last, false);
		accept_platform_range(t->base_address + bit * unit, t->base_address + stop * unit);
		assign_bits(t->bitmap, bit, stop, false);
		bit = stop;
	}
}

bool find_unaccepted_table(const boot_params* bp)
{
	// Without a UEFI environment there is no table (and nothing more to report).
	const u32 sig = bp->efi_info.efi_loader_signature;
	if (sig != EFI64_LOADER_SIGNATURE && sig != EFI32_LOADER_SIGNATURE)
		return false;
	u64 address = 0;
	u32 count = 0;
	if (boot::efi_conf_table(bp, &address, &count) || !address) {
		boot::print_warning("EFI config table not found.");
		return false;
	}
	boot::efi_guid guid;
	__builtin_memcpy(&guid, &UNACCEPTED_MEMORY_TABLE_GUID, sizeof(guid));
	const u64 table = boot::find_vendor_table(bp, address, count, guid);
	if (!table)
		return false;
	auto* t = boot::phys<unaccepted_memory_table>(table);
	if (t->version != 1)
		boot::halt_with_error(UNKNOWN_VERSION);
	unaccepted_table = t;
	return true;
}

void accept_platform_range(u64 start, u64 end)
{
	if (start >= end)
		return;
	if (is_tdx_guest()) {
		if (!tdx_accept_range(start, end))
			boot_panic("TDX: Failed to accept memory\n");
		return;
	}
	boot::halt_with_error("Cannot accept memory: unknown platform\n");
}

void boot_panic(const char* fmt, ...)
{
	char buf[1024];
	va_list args;
	va_start(args, fmt);
	int n = stub_vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	if (n > static_cast<int>(sizeof(buf)) - 1)
		n = sizeof(buf) - 1;
	if (n > 0 && buf[n - 1] == '\n')
		buf[n - 1] = '\0';
	boot::halt_with_error(buf);
}

} // namespace tarvo::efi
