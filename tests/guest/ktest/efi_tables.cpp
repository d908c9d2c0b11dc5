// In-kernel test of the firmware configuration tables the firmware stub
// leaves for the kernel: the boot memory map it handed over, the initial RAM
// disk's location, the random seed and the TPM event log.
#include <asm/bootparam.h>
#include <asm/setup.h>
#include <tarvo/printk.h>

#include "efi_phys.h"
#include "ktest.h"

namespace tarvo {

namespace {

struct config_entry {
	u8 guid[16];
	u64 table;
};

// GUIDs in memory order.
constexpr u8 BOOT_MEMMAP[16] = {0x3f, 0x68, 0x0f, 0x80, 0x8b, 0xd0, 0x3a, 0x42,
				0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4};
constexpr u8 INITRD_MEDIA[16] = {0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
				 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68};
constexpr u8 RANDOM_SEED[16] = {0xbc, 0xe5, 0xe1, 0x1c, 0xeb, 0x7c, 0xf2, 0x42,
				0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b};
constexpr u8 TPM_EVENT_LOG[16] = {0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49,
				  0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa};

bool contains(const u8* p, u32 n, const char* text)
{
	u32 len = 0;
	while (text[len])
		len++;
	for (u32 i = 0; i + len <= n; i++) {
		if (!__builtin_memcmp(p + i, text, len))
			return true;
	}
	return false;
}

u64 find_table(const u8 (&guid)[16])
{
	const efi_info& ei = boot_params.efi_info;
	const u64 systab = ei.efi_systab | (u64(ei.efi_systab_hi) << 32);
	const u64 count = efi_phys_get<u64>(systab + 0x68);
	const u64 tables = efi_phys_get<u64>(systab + 0x70);
	for (u64 i = 0; i < count; i++) {
		const config_entry e = efi_phys_get<config_entry>(tables + i * sizeof(config_entry));
		if (!__builtin_memcmp(e.guid, guid, 16))
			return e.table;
	}
	return 0;
}

} // namespace

KTEST(efi_tables)
{
	KEXPECT(boot_params.efi_info.efi_loader_signature == 0x34364c45); // "EL64"
	if (boot_params.efi_info.efi_loader_signature != 0x34364c45)
		return;

	// The map handed over in efi_info is the installed boot memory-map table's.
	const u64 memmap = find_table(BOOT_MEMMAP);
	const u64 descs = boot_params.efi_info.efi_memmap | (u64(boot_params.efi_info.efi_memmap_hi) << 32);
	printk("efi_tables: boot memory map %s\n", memmap ? "present" : "absent");
	KEXPECT(memmap && descs == memmap + 40);

	if (const u64 initrd = find_table(INITRD_MEDIA)) {
		u64 rec[2];
		efi_phys_read(initrd, rec, sizeof(rec));
		const u64 base = boot_params.hdr.ramdisk_image | (u64(boot_params.ext_ramdisk_image) << 32);
		const u64 size = boot_params.hdr.ramdisk_size | (u64(boot_params.ext_ramdisk_size) << 32);
		printk("efi_tables: initrd table %s boot_params\n", rec[0] == base && rec[1] == size ? "matches" : "differs from");
		KEXPECT(rec[0] == base && rec[1] == size);
	}
	if (const u64 seed = find_table(RANDOM_SEED)) {
		const u32 n = efi_phys_get<u32>(seed);
		printk("efi_tables: random seed of %u bytes\n", n);
		KEXPECT(n >= 32 && n <= 4096);
	}
	// The saved log holds the stub's own events: the RAM disk and the load options.
	if (const u64 log = find_table(TPM_EVENT_LOG)) {
		static u8 copy[64 * 1024];
		const u32 size = efi_phys_get<u32>(log);
		const u8 version = efi_phys_get<u8>(log + 8);
		const u32 n = size < sizeof(copy) ? size : sizeof(copy);
		efi_phys_read(log + 9, copy, n);
		const bool initrd = contains(copy, n, "Tarvo initrd");
		const bool options = contains(copy, n, "LOADED_IMAGE::LoadOptions");
		printk("efi_tables: TPM event log of %u bytes, version %u, initrd event %s, load options event %s\n",
		       size, version, initrd ? "yes" : "no", options ? "yes" : "no");
	}
}

} // namespace tarvo
