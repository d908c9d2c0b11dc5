// Making freshly written code executable: through the memory-attribute
// protocol, or through the DXE services' memory space attributes.
#include "stub.h"

namespace tarvo::efi {

namespace {

efi_status protect_with_attributes(u64 start, u64 size)
{
	efi_memory_attribute_protocol* p = stub.memattr;
	efi_status status = p->set_memory_attributes(p, start, size, EFI_MEMORY_RO);
	if (efi_failed(status)) {
		stub_warn("Failed to set EFI_MEMORY_RO attribute\n");
		return status;
	}
	status = p->clear_memory_attributes(p, start, size, EFI_MEMORY_XP);
	if (efi_failed(status))
		stub_warn("Failed to clear EFI_MEMORY_XP attribute\n");
	return status;
}

// Write-back attributes alone drop read-only and execute protection.
efi_status unprotect_with_dxe(u64 start, u64 end, u64 rounded_start, u64 rounded_end)
{
	for (u64 addr = start; addr < end;) {
		efi_gcd_memory_space_desc desc;
		if (efi_failed(stub.dxe->get_memory_space_descriptor(addr, &desc)))
			break;
		const u64 desc_end = desc.base_address + desc.length;
		if (desc_end <= addr)
			break; // a descriptor that does not advance the walk
		if (desc.gcd_memory_type == EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY &&
		    (desc.attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP))) {
			const u64 lo = desc.base_address > rounded_start ? desc.base_address : rounded_start;
			const u64 hi = desc_end < rounded_end ? desc_end : rounded_end;
			efi_status status = stub.dxe->set_memory_space_attributes(lo, hi - lo, EFI_MEMORY_WB);
			if (efi_failed(status)) {
				stub_warn("Unable to unprotect memory range [%08lx,%08lx]: %lx\n", lo, hi, status);
				// The code would stay non-executable: that is a failure, not success.
				return status;
			}
		}
		addr = desc_end;
	}
	return EFI_SUCCESS;
}

} // namespace

efi_status adjust_memory_protection(u64 start, u64 size)
{
	const u64 rounded_start = start & ~(EFI_PAGE_SIZE - 1);
	const u64 rounded_end = (start + size + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);
	if (stub.memattr)
		return protect_with_attributes(rounded_start, rounded_end - rounded_start);
	if (stub.dxe)
		return unprotect_with_dxe(start, start + size, rounded_start, rounded_end);
	return EFI_SUCCESS;
}

} // namespace tarvo::efi
