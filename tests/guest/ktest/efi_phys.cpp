// Physical reads for the firmware stub's in-kernel tests.
#include "efi_phys.h"

#include <asm/direct_map.h>
#include <asm/page_types.h>
#include <asm/pgtable.h>

namespace tarvo {

namespace {

// Below the slot the APIC test takes.
constexpr unsigned int EFI_TEST_SLOT = FIX_SLOTS - 2;
constexpr u64 PAGE = 4096;

} // namespace

void efi_phys_walk(u64 pa, u64 n, void (*fn)(const u8* p, u64 len, void* ctx), void* ctx)
{
	while (n) {
		const u64 page = pa & ~(PAGE - 1);
		const u64 off = pa - page;
		const u64 len = n < PAGE - off ? n : PAGE - off;
		const u8* base;
		if (direct_map_range_is_mapped(page / PAGE, page / PAGE + 1)) {
			base = reinterpret_cast<const u8*>(page + PAGE_OFFSET);
		} else {
			kernel_map_fixed_slot(EFI_TEST_SLOT, page, __PAGE_KERNEL_RO);
			base = reinterpret_cast<const u8*>(fix_to_virt(EFI_TEST_SLOT));
		}
		fn(base + off, len, ctx);
		pa += len;
		n -= len;
	}
}

void efi_phys_read(u64 pa, void* out, u64 n)
{
	u8* o = static_cast<u8*>(out);
	efi_phys_walk(pa, n, [](const u8* p, u64 len, void* ctx) {
		u8** dst = static_cast<u8**>(ctx);
		__builtin_memcpy(*dst, p, len);
		*dst += len;
	}, &o);
}

} // namespace tarvo
