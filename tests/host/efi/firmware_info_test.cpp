// Firmware information for the kernel: secure-boot state, random seed, PCI
// option ROMs, bridge bus mastering, SMBIOS strings, and making the
// kernel's code executable.
#include "stub_fixture.h"

#include "../../../arch/x86/boot/bootparam.h"
#include "../../../arch/x86/boot/efistub/guids.h"

#include <cstring>
#include <memory>

namespace efi_test {
namespace {

void set_var(fake_firmware& f, const char16_t* name, const efi_guid& guid, u32 attr, std::string value)
{
	f.variables[var_key(name, &guid)] = {attr, std::move(value)};
}

constexpr u32 NV_BS_RT = 7, BS_RT = 6;

struct secure_case {
	const char* name;
	int secure_boot; // -1: variable absent
	int setup_mode;
	int moksb;       // -1: absent
	u32 moksb_attr;
	u8 want;
};

class SecureBootTest : public StubTest, public ::testing::WithParamInterface<secure_case> {};

TEST_P(SecureBootTest, State)
{
	const secure_case& c = GetParam();
	if (c.secure_boot >= 0)
		set_var(firmware, u"SecureBoot", GLOBAL_VARIABLE_GUID, BS_RT, std::string(1, char(c.secure_boot)));
	set_var(firmware, u"SetupMode", GLOBAL_VARIABLE_GUID, BS_RT, std::string(1, char(c.setup_mode)));
	if (c.moksb >= 0)
		set_var(firmware, u"MokSBStateRT", SHIM_LOCK_GUID, c.moksb_attr, std::string(1, char(c.moksb)));
	EXPECT_EQ(get_secure_boot_mode(), c.want);
	EXPECT_EQ(firmware.console.find("UEFI Secure Boot is enabled.") != std::string::npos, c.want == 3);
}

INSTANTIATE_TEST_SUITE_P(
	Firmware, SecureBootTest,
	::testing::Values(secure_case{"NoVariable", -1, 0, -1, 0, 2},
			  secure_case{"Enabled", 1, 0, -1, 0, 3},
			  secure_case{"Off", 0, 0, -1, 0, 2},
			  secure_case{"SetupMode", 1, 1, -1, 0, 2},
			  secure_case{"ShimValidationOff", 1, 0, 1, BS_RT, 2},
			  secure_case{"ShimVariableNonVolatileIsIgnored", 1, 0, 1, NV_BS_RT, 3}),
	[](const auto& info) { return info.param.name; });

struct fake_rng {
	efi_rng_protocol proto;
	bool raw_supported;
	int calls;
};
fake_rng* rng;

EFIAPI efi_status get_rng(efi_rng_protocol*, const efi_guid* alg, u64 len, u8* out)
{
	rng->calls++;
	if (alg && !rng->raw_supported)
		return EFI_UNSUPPORTED;
	std::memset(out, 0x11, len);
	return EFI_SUCCESS;
}

class SeedTest : public StubTest {
protected:
	fake_rng fake{};

	void SetUp() override
	{
		StubTest::SetUp();
		rng = &fake;
		fake.proto.get_rng = get_rng;
	}
	const u8* seed() const { return static_cast<const u8*>(firmware.table(RANDOM_SEED_TABLE_GUID)); }
	u32 seed_size() const
	{
		u32 n;
		std::memcpy(&n, seed(), 4);
		return n;
	}
};

TEST_F(SeedTest, RngBytesAndTheSeedVariableJoinInOneTableAndTheVariableGoes)
{
	firmware.install_protocol(RNG_PROTOCOL_GUID, &fake);
	set_var(firmware, u"RandomSeed", RANDOM_SEED_TABLE_GUID, NV_BS_RT, std::string(64, '\x22'));
	install_random_seed();
	ASSERT_NE(seed(), nullptr);
	EXPECT_EQ(seed_size(), 96u);
	EXPECT_EQ(seed()[4], 0x11);
	EXPECT_EQ(seed()[4 + 32], 0x22);
	EXPECT_EQ(firmware.variables.count(var_key(u"RandomSeed", &RANDOM_SEED_TABLE_GUID)), 0u);
}

TEST_F(SeedTest, TheDefaultAlgorithmIsTriedWhenRawIsUnsupported)
{
	firmware.install_protocol(RNG_PROTOCOL_GUID, &fake);
	install_random_seed();
	EXPECT_EQ(fake.calls, 2);
	EXPECT_EQ(seed_size(), 32u);
}

TEST_F(SeedTest, AnEarlierSeedIsAppendedAndWiped)
{
	firmware.install_protocol(RNG_PROTOCOL_GUID, &fake);
	fake.raw_supported = true;
	u8* earlier = static_cast<u8*>(firmware.pool_block(4 + 16));
	const u32 n = 16;
	std::memcpy(earlier, &n, 4);
	std::memset(earlier + 4, 0x33, 16);
	firmware.tables.push_back({RANDOM_SEED_TABLE_GUID, reinterpret_cast<u64>(earlier)});
	firmware.systab.tables = firmware.tables.data();
	firmware.systab.nr_tables = firmware.tables.size();
	install_random_seed();
	ASSERT_NE(seed(), earlier);
	EXPECT_EQ(seed_size(), 48u);
	EXPECT_EQ(seed()[4 + 32], 0x33);
	EXPECT_EQ(seed()[4 + 47], 0x33);
}

TEST_F(SeedTest, NeitherSourceLeavesNoTable)
{
	install_random_seed();
	EXPECT_EQ(seed(), nullptr);
	EXPECT_EQ(firmware.console, "");
}

// --- PCI ----------------------------------------------------------------------

struct fake_pci {
	efi_pci_io_protocol proto;
	u16 config[128];
	u64 location[4];
	bool command_written;
};

fake_pci* pci_of(efi_pci_io_protocol* p) { return reinterpret_cast<fake_pci*>(p); }

EFIAPI efi_status pci_read(efi_pci_io_protocol* p, u32 width, u32 offset, u64 count, void* buf)
{
	std::memcpy(buf, reinterpret_cast<u8*>(pci_of(p)->config) + offset, (width == EFI_PCI_IO_WIDTH_UINT16 ? 2 : 1) * count);
	return EFI_SUCCESS;
}

EFIAPI efi_status pci_write(efi_pci_io_protocol* p, u32 width, u32 offset, u64 count, void* buf)
{
	std::memcpy(reinterpret_cast<u8*>(pci_of(p)->config) + offset, buf, (width == EFI_PCI_IO_WIDTH_UINT16 ? 2 : 1) * count);
	pci_of(p)->command_written = offset == 4;
	return EFI_SUCCESS;
}

EFIAPI efi_status get_location(efi_pci_io_protocol* p, u64* s, u64* b, u64* d, u64* f)
{
	*s = pci_of(p)->location[0];
	*b = pci_of(p)->location[1];
	*d = pci_of(p)->location[2];
	*f = pci_of(p)->location[3];
	return EFI_SUCCESS;
}

std::unique_ptr<fake_pci> pci_device(u16 vendor, u16 device, u16 cls, u64 bus)
{
	auto p = std::make_unique<fake_pci>();
	std::memset(p.get(), 0, sizeof(*p));
	p->proto.pci.read = pci_read;
	p->proto.pci.write = pci_write;
	p->proto.get_location = get_location;
	p->config[0] = vendor;
	p->config[1] = device;
	p->config[2] = 0x4 | 0x2; // bus master, memory
	p->config[5] = cls;
	p->location[1] = bus;
	p->location[2] = 3;
	p->location[3] = 1;
	return p;
}

TEST_F(StubTest, OptionRomsBecomeSetupDataRecords)
{
	auto with_rom = pci_device(0x1af4, 0x1000, 0x0200, 0);
	static const u8 rom[] = {0x55, 0xaa, 1, 2, 3, 4, 5, 6};
	with_rom->proto.romimage = const_cast<u8*>(rom);
	with_rom->proto.romsize = sizeof(rom);
	auto without = pci_device(0x8086, 0x7000, 0x0601, 0);
	firmware.install_handle_protocol(reinterpret_cast<void*>(0x10), PCI_IO_PROTOCOL_GUID, with_rom.get());
	firmware.install_handle_protocol(reinterpret_cast<void*>(0x20), PCI_IO_PROTOCOL_GUID, without.get());
	auto bp = std::make_unique<boot_params>();
	std::memset(bp.get(), 0, sizeof(*bp));
	preserve_pci_roms(bp.get());
	ASSERT_NE(bp->hdr.setup_data, 0u);
	const u8* rec = reinterpret_cast<const u8*>(bp->hdr.setup_data);
	const setup_data* sd = reinterpret_cast<const setup_data*>(rec);
	EXPECT_EQ(sd->next, 0u);
	EXPECT_EQ(sd->type, SETUP_PCI);
	EXPECT_EQ(sd->len, sizeof(rom) + 48);
	u16 vendor, devid;
	u64 romsize, bus, dev, fn;
	std::memcpy(&vendor, rec + 16, 2);
	std::memcpy(&devid, rec + 18, 2);
	std::memcpy(&romsize, rec + 24, 8);
	std::memcpy(&bus, rec + 40, 8);
	std::memcpy(&dev, rec + 48, 8);
	std::memcpy(&fn, rec + 56, 8);
	EXPECT_EQ(vendor, 0x1af4);
	EXPECT_EQ(devid, 0x1000);
	EXPECT_EQ(romsize, sizeof(rom));
	EXPECT_EQ(dev, 3u);
	EXPECT_EQ(fn, 1u);
	EXPECT_EQ(std::memcmp(rec + 64, rom, sizeof(rom)), 0);
}

TEST_F(StubTest, BridgesLoseBusMasteringDisplaysAndOthersKeepIt)
{
	auto bridge = pci_device(0x1b36, 0x0001, 0x0604, 0);
	auto nic = pci_device(0x8086, 0x100e, 0x0200, 0);
	firmware.install_handle_protocol(reinterpret_cast<void*>(0x10), PCI_IO_PROTOCOL_GUID, bridge.get());
	firmware.install_handle_protocol(reinterpret_cast<void*>(0x20), PCI_IO_PROTOCOL_GUID, nic.get());
	static int disconnects;
	disconnects = 0;
	firmware.boottime.disconnect_controller = [](efi_handle, efi_handle, efi_handle) EFIAPI -> efi_status {
		disconnects++;
		return EFI_SUCCESS;
	};
	disable_bridge_busmaster();
	EXPECT_EQ(bridge->config[2] & 0x4, 0);
	EXPECT_EQ(bridge->config[2] & 0x2, 0x2);
	EXPECT_EQ(nic->config[2] & 0x4, 0x4);
	EXPECT_EQ(disconnects, 0); // both sit on bus 0
}

TEST(Smbios, StringsAreCountedFromOne)
{
	static const u8 rec[] = {1, 8, 0, 0, 1, 2, 0, 0, 'A', 0, 'M', 'a', 'c', 0, 0};
	const auto* r = reinterpret_cast<const efi_smbios_record*>(rec);
	u8 n = 2;
	EXPECT_STREQ(smbios_string(r, &n), "Mac");
	n = 0;
	EXPECT_STREQ(smbios_string(r, &n), "A");
	n = 3;
	EXPECT_EQ(smbios_string(r, &n), nullptr);
}

// --- memory protection -----------------------------------------------------------

struct fake_dxe {
	efi_dxe_services_table table;
	std::vector<efi_gcd_memory_space_desc> descs;
	std::vector<std::pair<u64, u64>> set_calls;
	efi_status set_result;
};
fake_dxe* dxe;

EFIAPI efi_status get_descriptor(u64 addr, efi_gcd_memory_space_desc* out)
{
	for (const auto& d : dxe->descs) {
		if (addr >= d.base_address && addr < d.base_address + d.length) {
			*out = d;
			return EFI_SUCCESS;
		}
	}
	return EFI_NOT_FOUND;
}

EFIAPI efi_status set_attributes(u64 base, u64 len, u64 attr)
{
	dxe->set_calls.push_back({base, len});
	EXPECT_EQ(attr, EFI_MEMORY_WB);
	return dxe->set_result;
}

class ProtectTest : public StubTest {
protected:
	fake_dxe fake{};

	void SetUp() override
	{
		StubTest::SetUp();
		dxe = &fake;
		fake.table.get_memory_space_descriptor = get_descriptor;
		fake.table.set_memory_space_attributes = set_attributes;
		stub.dxe = &fake.table;
		fake.descs = {{0x1000000, 0x400000, 0, EFI_MEMORY_XP, EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY, nullptr, nullptr},
			      {0x1400000, 0x400000, 0, 0, EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY, nullptr, nullptr},
			      {0x1800000, 0x800000, 0, EFI_MEMORY_RO, EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY, nullptr, nullptr}};
	}
};

TEST_F(ProtectTest, DxeServicesUnprotectTheProtectedPiecesOfTheRange)
{
	EXPECT_EQ(adjust_memory_protection(0x1000000, 0xa00000), EFI_SUCCESS);
	EXPECT_EQ(fake.set_calls, (std::vector<std::pair<u64, u64>>{{0x1000000, 0x400000}, {0x1800000, 0x200000}}));
}

TEST_F(ProtectTest, AFailureToMakeTheCodeExecutableIsAFailure)
{
	fake.set_result = EFI_DEVICE_ERROR;
	EXPECT_EQ(adjust_memory_protection(0x1000000, 0xa00000), EFI_DEVICE_ERROR);
	EXPECT_NE(firmware.console.find("Unable to unprotect memory range [01000000,01400000]: 8000000000000007"),
		  std::string::npos);
}

TEST_F(StubTest, WithoutEitherServiceNothingIsDone)
{
	EXPECT_EQ(adjust_memory_protection(0x1000000, 0xa00000), EFI_SUCCESS);
}

} // namespace
} // namespace efi_test
