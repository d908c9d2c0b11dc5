// In-kernel test of the e820 table the firmware stub made: converted again
// here from the firmware's own memory map (which the stub hands over through
// efi_info), it must be the same table.
#include <asm/bootparam.h>
#include <asm/setup.h>
#include <tarvo/printk.h>

#include "efi_phys.h"
#include "ktest.h"

namespace tarvo {

namespace {

struct firmware_desc {
	u32 type;
	u32 pad;
	u64 phys;
	u64 virt;
	u64 pages;
	u64 attribute;
};

// e820 type of each firmware memory type; 0 for none.
u32 expected_type(u32 t)
{
	switch (t) {
	case 1: case 2: case 3: case 4: case 7: case 15: return 1; // loader, boot services, free, unaccepted
	case 0: case 5: case 6: case 11: case 12: case 13: return 2;
	case 8: return 5;
	case 9: return 3;
	case 10: return 4;
	case 14: return 7;
	default: return 0;
	}
}

bool entry(u32 i, boot_e820_entry* out)
{
	if (i < E820_MAX_ENTRIES_ZEROPAGE) {
		*out = boot_params.e820_table[i];
		return true;
	}
	// Past 128 the stub continues in a setup_data record.
	for (u64 pa = boot_params.hdr.setup_data; pa;) {
		const setup_data sd = efi_phys_get<setup_data>(pa);
		if (sd.type == SETUP_E820_EXT) {
			*out = efi_phys_get<boot_e820_entry>(pa + sizeof(setup_data) +
							     (i - E820_MAX_ENTRIES_ZEROPAGE) * sizeof(boot_e820_entry));
			return true;
		}
		pa = sd.next;
	}
	return false;
}

} // namespace

KTEST(efi_e820)
{
	const efi_info& ei = boot_params.efi_info;
	KEXPECT(ei.efi_loader_signature == 0x34364c45); // "EL64"
	KEXPECT(ei.efi_memdesc_size >= sizeof(firmware_desc));
	if (ei.efi_loader_signature != 0x34364c45 || ei.efi_memdesc_size < sizeof(firmware_desc))
		return;
	const u64 map = ei.efi_memmap | (u64(ei.efi_memmap_hi) << 32);
	const u32 n = ei.efi_memmap_size / ei.efi_memdesc_size;

	u32 count = 0;
	u64 start = 0, end = 0;
	u32 type = 0;
	bool same = true;
	auto flush = [&] {
		if (!type)
			return;
		boot_e820_entry e;
		const bool found = entry(count++, &e);
		if (!found || e.addr != start || e.size != end - start || e.type != type) {
			printk("efi_e820: entry %u differs: want [%#llx-%#llx] type %u\n", count - 1,
			       static_cast<unsigned long long>(start), static_cast<unsigned long long>(end - 1), type);
			same = false;
		}
	};
	for (u32 i = 0; i < n; i++) {
		const firmware_desc d = efi_phys_get<firmware_desc>(map + u64(i) * ei.efi_memdesc_size);
		const u32 t = expected_type(d.type);
		if (!t)
			continue;
		if (t == type && d.phys == end) {
			end += d.pages * 4096;
			continue;
		}
		flush();
		start = d.phys;
		end = d.phys + d.pages * 4096;
		type = t;
	}
	flush();
	const u32 entries = boot_params.e820_entries;
	printk("efi_e820: %u firmware descriptors, %u e820 entries\n", n, count);
	KEXPECT(same);
	KEXPECT(count <= E820_MAX_ENTRIES_ZEROPAGE ? entries == count : entries == E820_MAX_ENTRIES_ZEROPAGE);
}

} // namespace tarvo
