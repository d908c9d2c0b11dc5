// In-kernel test of the initial RAM disk the firmware stub handed over: it
// prints the RAM disk's size, its CRC-32 and that of its last 64 KiB, which
// the guest case compares with the bytes it gave the firmware.
#include <asm/bootparam.h>
#include <asm/setup.h>
#include <tarvo/crc32.h>
#include <tarvo/printk.h>

#include "efi_phys.h"
#include "ktest.h"

namespace tarvo {

KTEST(efi_initrd)
{
	const u64 addr = boot_params.hdr.ramdisk_image | (static_cast<u64>(boot_params.ext_ramdisk_image) << 32);
	const u64 size = boot_params.hdr.ramdisk_size | (static_cast<u64>(boot_params.ext_ramdisk_size) << 32);
	KEXPECT(addr && size);
	if (!addr || !size)
		return;
	constexpr u64 TAIL = 64 * 1024;
	const u64 tail = size < TAIL ? size : TAIL;
	auto crc_of = [](u64 pa, u64 n) {
		u32 crc = 0xffffffff;
		efi_phys_walk(pa, n, [](const u8* p, u64 len, void* ctx) {
			u32* c = static_cast<u32*>(ctx);
			*c = crc32_le(*c, p, len);
		}, &crc);
		return crc ^ 0xffffffff;
	};
	const u32 crc = crc_of(addr, size);
	const u32 tail_crc = crc_of(addr + size - tail, tail);
	printk("efi_initrd: %llu bytes, crc32 %08x, tail crc32 %08x\n", static_cast<unsigned long long>(size), crc,
	       tail_crc);
}

} // namespace tarvo
