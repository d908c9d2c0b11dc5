// A fake UEFI firmware for host tests of the firmware stub: a system table
// whose boot and runtime services work on a memory map, configuration
// tables, protocols and variables held here.
#pragma once

#include "../../../arch/x86/boot/efistub/efi.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace efi_test {

using namespace tarvo;
using namespace tarvo::efi;

// Thrown by the fake Exit() boot service.
struct exited {
	efi_status status;
};

struct page_request {
	u32 type;
	u32 mem_type;
	u64 pages;
	u64 address;
};

struct fake_firmware {
	// Descriptor size the firmware reports: larger than the record, as real ones do.
	u64 desc_size = 48;
	std::vector<efi_memory_desc> map;
	u64 map_key = 100;
	// GetMemoryMap calls that fill a buffer, counted from 1; after the fills
	// named here the map grows by a descriptor and its key changes (the map
	// changing under the stub, as allocations of other code do).
	int fills = 0;
	std::vector<int> grow_after_fill;
	// ExitBootServices answers invalid parameter this many times even with the right key.
	int exit_failures = 0;
	int exit_calls = 0;
	bool exited_boot_services = false;
	int get_map_calls_after_exit = 0;

	std::vector<efi_config_table> tables;
	std::map<std::string, void*> protocols;                 // LocateProtocol, by GUID bytes
	std::map<std::pair<void*, std::string>, void*> handle_protocols;
	std::map<std::string, std::pair<u32, std::string>> variables; // name -> (attributes, bytes)

	std::vector<page_request> page_requests;
	std::vector<std::pair<u64, u64>> freed_pages;
	std::vector<u64> pool_sizes;
	std::vector<u32> pool_types; // memory type of each pool allocation, in order
	int live_pools = 0;
	// What the stub still holds when the test ends is freed with the firmware;
	// a pool block the firmware never handed out is not its to free.
	std::set<void*> pools;
	std::vector<void*> pages;
	efi_status allocate_pages_result = EFI_SUCCESS;

	std::string console; // ConOut text, as UTF-8

	efi_system_table systab{};
	efi_boot_services boottime{};
	efi_runtime_services runtime{};
	efi_simple_text_output con_out{};

	fake_firmware();
	~fake_firmware();

	void add(u32 type, u64 start, u64 pages, u64 attribute = 0);
	void install_protocol(const efi_guid& guid, void* iface);
	void install_handle_protocol(void* handle, const efi_guid& guid, void* iface);
	void* table(const efi_guid& guid) const;
	// A pool block made by the test as if the firmware or a loader had allocated it.
	void* pool_block(u64 size);
};

// The firmware the fake services act on; the fixture sets it and points the
// stub's state at its system table.
extern fake_firmware* fw;

std::string guid_key(const efi_guid& g);
std::string var_key(const char16_t* name, const efi_guid* guid);

} // namespace efi_test
