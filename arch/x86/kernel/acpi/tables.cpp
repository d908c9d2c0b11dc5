// Finding ACPI tables at boot: the root pointer the boot image found, the
// root table (the XSDT when there is one, else the RSDT) and the tables it
// lists, each checked before use and mapped through the early mapping
// slots while a caller holds it.
#include <asm/acpi.h>
#include <asm/early_ioremap.h>
#include <asm/page_types.h>
#include <asm/setup.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/kstrtox.h>
#include <tarvo/printk.h>
#include <tarvo/string.h>

namespace tarvo {

constexpr unsigned int MAX_ROOT_TABLES = 128;
static u64 root_tables[MAX_ROOT_TABLES];
static unsigned int nr_root_tables;
static bool tables_located;
static unsigned int madt_instance = 1;

static u8 checksum(const void* p, size_t len)
{
	const u8* b = static_cast<const u8*>(p);
	u8 sum = 0;
	for (size_t i = 0; i < len; i++)
		sum = static_cast<u8>(sum + b[i]);
	return sum;
}

// Maps a whole table whose header is at phys, after checking the length
// and the checksum; null for a bad table.
const acpi_table_header* acpi_table_map(u64 phys)
{
	auto* hdr = static_cast<const acpi_table_header*>(early_memremap_readonly(phys, sizeof(acpi_table_header)));
	if (!hdr)
		return nullptr;
	u32 len = hdr->length;
	early_mem_unmap(const_cast<acpi_table_header*>(hdr), sizeof(acpi_table_header));
	if (len < sizeof(acpi_table_header) || len > EARLY_IOREMAP_CHUNK - PAGE_SIZE)
		return nullptr;
	auto* table = static_cast<const acpi_table_header*>(early_memremap_readonly(phys, len));
	if (!table)
		return nullptr;
	if (checksum(table, len)) {
		pr_warn("ACPI: %.4s table at 0x%llx has a bad checksum, ignored\n", table->signature,
			static_cast<unsigned long long>(phys));
		early_mem_unmap(const_cast<acpi_table_header*>(table), len);
		return nullptr;
	}
	return table;
}

void acpi_table_put(const acpi_table_header* table)
{
	if (table)
		early_mem_unmap(const_cast<acpi_table_header*>(table), table->length);
}

static bool root_table_read(u64 phys, bool xsdt)
{
	const acpi_table_header* root = acpi_table_map(phys);
	if (!root)
		return false;
	if (memcmp(root->signature, xsdt ? "XSDT" : "RSDT", 4)) {
		acpi_table_put(root);
		return false;
	}
	unsigned int width = xsdt ? 8 : 4;
	unsigned int count = (root->length - sizeof(acpi_table_header)) / width;
	const u8* entries = reinterpret_cast<const u8*>(root) + sizeof(acpi_table_header);
	nr_root_tables = 0;
	for (unsigned int i = 0; i < count && nr_root_tables < MAX_ROOT_TABLES; i++) {
		u64 addr = 0;
		memcpy(&addr, entries + i * width, width);
		if (addr)
			root_tables[nr_root_tables++] = addr;
	}
	acpi_table_put(root);
	return true;
}

// The root pointer when the boot loader did not pass one: under EFI from
// the firmware's configuration tables ("ACPI 2.0" first), otherwise by
// scanning the BIOS areas (the extended BIOS data area's first KiB, then
// 0xe0000-0xfffff) in 16-byte steps.
static constexpr u8 ACPI_20_GUID[16] = { 0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
					 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81 };
static constexpr u8 ACPI_10_GUID[16] = { 0x30, 0x2d, 0x9d, 0xeb, 0x88, 0x2d, 0xd3, 0x11,
					 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d };
constexpr u32 EFI64_LOADER_SIGNATURE = 0x34364c45;
constexpr unsigned int EFI_SYSTAB_NR_TABLES = 104, EFI_SYSTAB_TABLES = 112, EFI_CONFIG_ENTRY = 24;

static u64 rsdp_from_efi()
{
	if (boot_params.efi_info.efi_loader_signature != EFI64_LOADER_SIGNATURE)
		return 0;
	u64 systab = boot_params.efi_info.efi_systab | static_cast<u64>(boot_params.efi_info.efi_systab_hi) << 32;
	if (!systab)
		return 0;
	auto* st = static_cast<const u8*>(early_memremap_readonly(systab, EFI_SYSTAB_TABLES + 8));
	if (!st)
		return 0;
	u64 nr = 0, tables = 0;
	memcpy(&nr, st + EFI_SYSTAB_NR_TABLES, 8);
	memcpy(&tables, st + EFI_SYSTAB_TABLES, 8);
	early_mem_unmap(const_cast<u8*>(st), EFI_SYSTAB_TABLES + 8);
	if (!tables || !nr || nr > 256)
		return 0;
	u64 size = nr * EFI_CONFIG_ENTRY;
	auto* t = static_cast<const u8*>(early_memremap_readonly(tables, size));
	if (!t)
		return 0;
	u64 acpi20 = 0, acpi10 = 0;
	for (u64 i = 0; i < nr; i++) {
		const u8* e = t + i * EFI_CONFIG_ENTRY;
		u64 addr;
		memcpy(&addr, e + 16, 8);
		if (!memcmp(e, ACPI_20_GUID, 16))
			acpi20 = addr;
		else if (!memcmp(e, ACPI_10_GUID, 16))
			acpi10 = addr;
	}
	early_mem_unmap(const_cast<u8*>(t), size);
	return acpi20 ? acpi20 : acpi10;
}

static u64 rsdp_scan(u64 start, u64 len)
{
	for (u64 pa = start; pa + 20 <= start + len; pa += 16) {
		auto* r = reinterpret_cast<const acpi_rsdp*>(PAGE_OFFSET + pa);
		if (!memcmp(r->signature, "RSD PTR ", 8) && !checksum(r, 20))
			return pa;
	}
	return 0;
}

static u64 rsdp_from_bios()
{
	u64 ebda = static_cast<u64>(*reinterpret_cast<const u16*>(PAGE_OFFSET + 0x40e)) << 4;
	if (ebda > 0x400)
		if (u64 rsdp = rsdp_scan(ebda, 1024))
			return rsdp;
	return rsdp_scan(0xe0000, 0x20000);
}

int acpi_tables_locate()
{
	u64 rsdp_phys = boot_params.acpi_rsdp_addr;
	if (!rsdp_phys)
		rsdp_phys = rsdp_from_efi();
	if (!rsdp_phys && boot_params.efi_info.efi_loader_signature != EFI64_LOADER_SIGNATURE)
		rsdp_phys = rsdp_from_bios();
	if (!rsdp_phys)
		return -ENODEV;
	auto* rsdp = static_cast<const acpi_rsdp*>(early_memremap_readonly(rsdp_phys, sizeof(acpi_rsdp)));
	if (!rsdp)
		return -ENODEV;
	bool valid = !memcmp(rsdp->signature, "RSD PTR ", 8) && !checksum(rsdp, 20);
	bool use_xsdt = valid && rsdp->revision >= 2 && rsdp->xsdt_address && !acpi_use_rsdt &&
			!checksum(rsdp, sizeof(acpi_rsdp));
	u64 xsdt = rsdp->xsdt_address, rsdt = rsdp->rsdt_address;
	early_mem_unmap(const_cast<acpi_rsdp*>(rsdp), sizeof(acpi_rsdp));
	if (!valid)
		return -ENODEV;
	if (!(use_xsdt && root_table_read(xsdt, true)) && !root_table_read(rsdt, false))
		return -ENODEV;
	tables_located = true;
	return 0;
}

const acpi_table_header* acpi_table_get(const char* signature, unsigned int instance)
{
	if (acpi_disabled || !tables_located)
		return nullptr;
	if (!memcmp(signature, "APIC", 4) && instance == 1)
		instance = madt_instance;
	unsigned int seen = 0;
	for (unsigned int i = 0; i < nr_root_tables; i++) {
		auto* hdr = static_cast<const acpi_table_header*>(
			early_memremap_readonly(root_tables[i], sizeof(acpi_table_header)));
		if (!hdr)
			continue;
		bool match = !memcmp(hdr->signature, signature, 4);
		early_mem_unmap(const_cast<acpi_table_header*>(hdr), sizeof(acpi_table_header));
		if (match && ++seen == instance)
			return acpi_table_map(root_tables[i]);
	}
	return nullptr;
}

static int apic_instance_param(char* value)
{
	int v;
	if (!value || kstrtoint(value, 0, &v) || v < 0)
		return -EINVAL;
	// 0 is the default, the first table.
	madt_instance = v ? static_cast<unsigned int>(v) : 1;
	pr_notice("ACPI: Shall use APIC/MADT table %d\n", v);
	return 0;
}
early_param("acpi_apic_instance", apic_instance_param);

} // namespace tarvo
