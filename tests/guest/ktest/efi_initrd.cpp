// In-kernel test of the initial RAM disk the firmware stub handed over: it
// prints the RAM disk's size, its CRC-32 and that of its last 64 KiB, which
// the guest case compares with the bytes it gave the firmware.
#include <asm/bootparam.h>
#include <asm/page_types.h>
#include <asm/setup.h>
#include <tarvo/crc32.h>
#include <tarvo/printk.h>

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
	const u8* p = reinterpret_cast<const u8*>(addr + PAGE_OFFSET);
	const u64 tail = size < TAIL ? size : TAIL;
	const u32 crc = crc32_le(0xffffffff, p, size) ^ 0xffffffff;
	const u32 tail_crc = crc32_le(0xffffffff, p + size - tail, tail) ^ 0xffffffff;
	printk("efi_initrd: %llu bytes, crc32 %08x, tail crc32 %08x\n", static_cast<unsigned long long>(size), crc,
	       tail_crc);
}

} // namespace tarvo
