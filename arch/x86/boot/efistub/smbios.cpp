// SMBIOS records through the firmware, and the quirk of Apple firmware that
// hides the integrated graphics from other operating systems.
#include "guids.h"
#include "stub.h"

#include "../compressed/boot_string.h"

namespace tarvo::efi {

namespace {

constexpr u16 SMBIOS_HANDLE_START = 0xfffe;
constexpr u8 SMBIOS_SYSTEM_INFO = 1;
constexpr u8 PRODUCT_NAME_OFFSET = 5;

constexpr char QUIRK_PRODUCTS[][16] = {
	"MacBookPro11,3", "MacBookPro11,5", "MacBookPro13,3", "MacBookPro14,3",
	"MacBookPro15,1", "MacBookPro15,3", "MacBookPro16,1", "MacBookPro16,4",
};

bool needs_set_os(const char* product)
{
	for (const char* name : QUIRK_PRODUCTS) {
		if (!boot::strcmp(product, name))
			return true;
	}
	return false;
}

} // namespace

efi_smbios_record* find_smbios_record(u8 type)
{
	void* p;
	if (efi_failed(bs()->locate_protocol(&SMBIOS_PROTOCOL_GUID, nullptr, &p)))
		return nullptr;
	auto* smbios = static_cast<efi_smbios_protocol*>(p);
	u16 handle = SMBIOS_HANDLE_START;
	efi_smbios_record* record;
	if (efi_failed(smbios->get_next(smbios, &handle, &type, &record, nullptr)))
		return nullptr;
	return record;
}

const char* smbios_string(const efi_smbios_record* record, const u8* number)
{
	const char* s = reinterpret_cast<const char*>(record) + record->length;
	for (u8 i = 1; i < *number; i++) {
		if (!*s)
			return nullptr;
		s += boot::strlen(s) + 1;
	}
	return *s ? s : nullptr;
}

void apply_apple_quirk()
{
	const efi_smbios_record* record = find_smbios_record(SMBIOS_SYSTEM_INFO);
	if (!record)
		return;
	const char* product = smbios_string(record, reinterpret_cast<const u8*>(record) + PRODUCT_NAME_OFFSET);
	if (!product || !needs_set_os(product))
		return;
	void* p;
	if (efi_failed(bs()->locate_protocol(&APPLE_SET_OS_PROTOCOL_GUID, nullptr, &p)))
		return;
	auto* set_os = static_cast<apple_set_os_protocol*>(p);
	if (set_os->version > 1 && efi_failed(set_os->set_os_vendor("Apple Inc.")))
		stub_err("Failed to set OS vendor via apple_set_os\n");
	if (set_os->version && efi_failed(set_os->set_os_version("Mac OS X 10.9")))
		stub_err("Failed to set OS version via apple_set_os\n");
}

} // namespace tarvo::efi
