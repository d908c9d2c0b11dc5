// The fake firmware's services.
#include "fake_firmware.h"

#include "../../../arch/x86/boot/efistub/stub.h"
#include "../../../arch/x86/boot/efistub/tdx.h"

#include <cstdlib>
#include <cstring>

namespace efi_test {

fake_firmware* fw;

std::string guid_key(const efi_guid& g) { return std::string(reinterpret_cast<const char*>(&g), sizeof(g)); }

std::string var_key(const char16_t* name, const efi_guid* guid)
{
	std::string k;
	for (; *name; name++)
		k += static_cast<char>(*name);
	return k + "/" + guid_key(*guid);
}

namespace {

EFIAPI efi_status get_memory_map(u64* size, efi_memory_desc* map, u64* key, u64* desc_size, u32* version)
{
	if (fw->exited_boot_services)
		fw->get_map_calls_after_exit++;
	const u64 need = fw->map.size() * fw->desc_size;
	*desc_size = fw->desc_size;
	*version = 1;
	if (*size < need || !map) {
		*size = need;
		return EFI_BUFFER_TOO_SMALL;
	}
	std::memset(map, 0, need);
	for (size_t i = 0; i < fw->map.size(); i++)
		std::memcpy(reinterpret_cast<u8*>(map) + i * fw->desc_size, &fw->map[i], sizeof(efi_memory_desc));
	*size = need;
	*key = fw->map_key;
	fw->fills++;
	for (int f : fw->grow_after_fill) {
		if (f != fw->fills)
			continue;
		const efi_memory_desc last = fw->map.back();
		fw->map.push_back({EFI_ACPI_MEMORY_NVS, 0, last.phys_addr + last.num_pages * 4096 + 0x10000, 0, 1, 0});
		fw->map_key++;
	}
	return EFI_SUCCESS;
}

EFIAPI efi_status allocate_pages(u32 type, u32 mem_type, u64 pages, u64* addr)
{
	fw->page_requests.push_back({type, mem_type, pages, *addr});
	if (efi_failed(fw->allocate_pages_result))
		return fw->allocate_pages_result;
	if (type == EFI_ALLOCATE_ADDRESS)
		return EFI_SUCCESS; // the address is recorded, never touched
	void* p = std::aligned_alloc(4096, pages * 4096);
	if (!p)
		return EFI_OUT_OF_RESOURCES;
	std::memset(p, 0xa5, pages * 4096);
	fw->pages.push_back(p);
	*addr = reinterpret_cast<u64>(p);
	return EFI_SUCCESS;
}

EFIAPI efi_status free_pages(u64 addr, u64 pages)
{
	fw->freed_pages.push_back({addr, pages});
	return EFI_SUCCESS;
}

EFIAPI efi_status allocate_pool(u32 type, u64 size, void** out)
{
	fw->pool_sizes.push_back(size);
	fw->pool_types.push_back(type);
	*out = fw->pool_block(size);
	return EFI_SUCCESS;
}

EFIAPI efi_status free_pool(void* p)
{
	if (!fw->pools.erase(p))
		return EFI_INVALID_PARAMETER;
	for (efi_config_table& t : fw->tables) {
		if (t.table == reinterpret_cast<u64>(p))
			t.table = 0; // freed while installed: make the test see it
	}
	std::free(p);
	fw->live_pools--;
	return EFI_SUCCESS;
}

EFIAPI efi_status install_configuration_table(const efi_guid* guid, void* table)
{
	for (size_t i = 0; i < fw->tables.size(); i++) {
		if (guid_equal(fw->tables[i].guid, *guid)) {
			if (table)
				fw->tables[i].table = reinterpret_cast<u64>(table);
			else
				fw->tables.erase(fw->tables.begin() + static_cast<long>(i));
			fw->systab.tables = fw->tables.data();
			fw->systab.nr_tables = fw->tables.size();
			return EFI_SUCCESS;
		}
	}
	if (!table)
		return EFI_NOT_FOUND;
	fw->tables.push_back({*guid, reinterpret_cast<u64>(table)});
	fw->systab.tables = fw->tables.data();
	fw->systab.nr_tables = fw->tables.size();
	return EFI_SUCCESS;
}

EFIAPI efi_status exit_boot_services(efi_handle, u64 key)
{
	fw->exit_calls++;
	if (key != fw->map_key || fw->exit_failures > 0) {
		fw->exit_failures--;
		return EFI_INVALID_PARAMETER;
	}
	fw->exited_boot_services = true;
	return EFI_SUCCESS;
}

EFIAPI efi_status exit(efi_handle, efi_status status, u64, char16_t*) { throw exited{status}; }

EFIAPI efi_status locate_protocol(const efi_guid* guid, void*, void** iface)
{
	auto it = fw->protocols.find(guid_key(*guid));
	if (it == fw->protocols.end())
		return EFI_NOT_FOUND;
	*iface = it->second;
	return EFI_SUCCESS;
}

EFIAPI efi_status handle_protocol(efi_handle h, const efi_guid* guid, void** iface)
{
	auto it = fw->handle_protocols.find({h, guid_key(*guid)});
	if (it == fw->handle_protocols.end())
		return EFI_UNSUPPORTED;
	*iface = it->second;
	return EFI_SUCCESS;
}

EFIAPI efi_status locate_handle(u32, const efi_guid* guid, void*, u64* size, efi_handle* buffer)
{
	std::vector<efi_handle> found;
	for (const auto& [k, v] : fw->handle_protocols) {
		if (k.second == guid_key(*guid))
			found.push_back(k.first);
	}
	if (found.empty())
		return EFI_NOT_FOUND;
	const u64 need = found.size() * sizeof(efi_handle);
	if (*size < need || !buffer) {
		*size = need;
		return EFI_BUFFER_TOO_SMALL;
	}
	std::memcpy(buffer, found.data(), need);
	*size = need;
	return EFI_SUCCESS;
}

EFIAPI efi_status get_variable(const char16_t* name, const efi_guid* guid, u32* attr, u64* size, void* data)
{
	auto it = fw->variables.find(var_key(name, guid));
	if (it == fw->variables.end())
		return EFI_NOT_FOUND;
	const std::string& bytes = it->second.second;
	if (attr)
		*attr = it->second.first;
	if (*size < bytes.size() || !data) {
		*size = bytes.size();
		return EFI_BUFFER_TOO_SMALL;
	}
	std::memcpy(data, bytes.data(), bytes.size());
	*size = bytes.size();
	return EFI_SUCCESS;
}

EFIAPI efi_status set_variable(const char16_t* name, const efi_guid* guid, u32 attr, u64 size, const void* data)
{
	if (!size) {
		fw->variables.erase(var_key(name, guid));
		return EFI_SUCCESS;
	}
	fw->variables[var_key(name, guid)] = {attr, std::string(static_cast<const char*>(data), size)};
	return EFI_SUCCESS;
}

EFIAPI efi_status output_string(efi_simple_text_output*, const char16_t* s)
{
	for (; *s; s++) {
		char32_t c = *s;
		if (c >= 0xd800 && c < 0xdc00 && s[1] >= 0xdc00 && s[1] < 0xe000) {
			c = 0x10000 + ((c - 0xd800) << 10) + (s[1] - 0xdc00);
			s++;
		}
		if (c == u'\r')
			continue;
		if (c < 0x80) {
			fw->console += static_cast<char>(c);
		} else if (c < 0x800) {
			fw->console += static_cast<char>(0xc0 | (c >> 6));
			fw->console += static_cast<char>(0x80 | (c & 0x3f));
		} else if (c < 0x10000) {
			fw->console += static_cast<char>(0xe0 | (c >> 12));
			fw->console += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
			fw->console += static_cast<char>(0x80 | (c & 0x3f));
		} else {
			fw->console += static_cast<char>(0xf0 | (c >> 18));
			fw->console += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
			fw->console += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
			fw->console += static_cast<char>(0x80 | (c & 0x3f));
		}
	}
	return EFI_SUCCESS;
}

EFIAPI efi_status stall(u64) { return EFI_SUCCESS; }

} // namespace

fake_firmware::fake_firmware()
{
	systab.hdr.signature = EFI_SYSTEM_TABLE_SIGNATURE;
	systab.boottime = &boottime;
	systab.runtime = &runtime;
	systab.con_out = &con_out;
	con_out.output_string = output_string;
	boottime.get_memory_map = get_memory_map;
	boottime.allocate_pages = allocate_pages;
	boottime.free_pages = free_pages;
	boottime.allocate_pool = allocate_pool;
	boottime.free_pool = free_pool;
	boottime.install_configuration_table = install_configuration_table;
	boottime.exit_boot_services = exit_boot_services;
	boottime.exit = exit;
	boottime.locate_protocol = locate_protocol;
	boottime.handle_protocol = handle_protocol;
	boottime.locate_handle = locate_handle;
	boottime.stall = stall;
	runtime.get_variable = get_variable;
	runtime.set_variable = set_variable;
}

fake_firmware::~fake_firmware()
{
	for (void* p : pools)
		std::free(p);
	for (void* p : pages)
		std::free(p);
}

void* fake_firmware::pool_block(u64 size)
{
	void* p = std::malloc(size ? size : 1);
	std::memset(p, 0x5a, size);
	pools.insert(p);
	live_pools++;
	return p;
}

void fake_firmware::add(u32 type, u64 start, u64 pages, u64 attribute)
{
	map.push_back({type, 0, start, 0, pages, attribute});
}

void fake_firmware::install_protocol(const efi_guid& guid, void* iface) { protocols[guid_key(guid)] = iface; }

void fake_firmware::install_handle_protocol(void* handle, const efi_guid& guid, void* iface)
{
	handle_protocols[{handle, guid_key(guid)}] = iface;
}

void* fake_firmware::table(const efi_guid& guid) const
{
	for (const efi_config_table& t : tables) {
		if (guid_equal(t.guid, guid))
			return reinterpret_cast<void*>(t.table);
	}
	return nullptr;
}

} // namespace efi_test
