// The secure-boot state for boot_params.secure_boot.
#include "guids.h"
#include "stub.h"

namespace tarvo::efi {

namespace {

constexpr u8 SECURE_BOOT_UNKNOWN = 1, SECURE_BOOT_DISABLED = 2, SECURE_BOOT_ENABLED = 3;

efi_status read_byte(const char16_t* name, const efi_guid& guid, u8* value, u32* attr = nullptr)
{
	u64 size = sizeof(*value);
	return rt()->get_variable(name, &guid, attr, &size, value);
}

} // namespace

u8 get_secure_boot_mode()
{
	u8 secure_boot = 0, setup_mode = 0;
	efi_status status = read_byte(u"SecureBoot", GLOBAL_VARIABLE_GUID, &secure_boot);
	if (status == EFI_NOT_FOUND)
		return SECURE_BOOT_DISABLED;
	if (!efi_failed(status))
		status = read_byte(u"SetupMode", GLOBAL_VARIABLE_GUID, &setup_mode);
	if (efi_failed(status)) {
		stub_err("Could not determine UEFI Secure Boot status.\n");
		return SECURE_BOOT_UNKNOWN;
	}
	if (secure_boot == 0 || setup_mode == 1)
		return SECURE_BOOT_DISABLED;

	// A volatile request of the shim to run without verification.
	u8 moksb = 0;
	u32 attr = 0;
	if (!efi_failed(read_byte(u"MokSBStateRT", SHIM_LOCK_GUID, &moksb, &attr)) &&
	    !(attr & EFI_VARIABLE_NON_VOLATILE) && moksb == 1)
		return SECURE_BOOT_DISABLED;

	stub_info("UEFI Secure Boot is enabled.\n");
	return SECURE_BOOT_ENABLED;
}

} // namespace tarvo::efi
