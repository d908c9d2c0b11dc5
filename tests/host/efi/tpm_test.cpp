// Measurements into the TPM and the event log kept for the kernel, against
// a fake TCG2 protocol and logs built here byte by byte.
#include "stub_fixture.h"

#include "../../../arch/x86/boot/efistub/guids.h"
#include "../../../arch/x86/boot/efistub/tpm_log.h"

#include <cstring>
#include <string>

namespace efi_test {
namespace {

struct bytes : std::string {
	bytes& u8v(u8 v) { push_back(static_cast<char>(v)); return *this; }
	bytes& u16v(u16 v) { u8v(v & 0xff); return u8v(v >> 8); }
	bytes& u32v(u32 v) { u16v(v & 0xffff); return u16v(v >> 16); }
	bytes& raw(const std::string& s) { append(s); return *this; }
	bytes& zeros(size_t n) { append(n, '\0'); return *this; }
};

// The first event of a crypto-agile log: SHA-1 (20 bytes) and SHA-256 (32 bytes).
bytes spec_id_event()
{
	bytes ev;
	ev.raw(std::string("Spec ID Event03\0", 16)).u32v(0).u8v(0).u8v(2).u8v(0).u8v(2);
	ev.u32v(2).u16v(0x0004).u16v(20).u16v(0x000b).u16v(32).u8v(0);
	bytes e;
	e.u32v(0).u32v(3).zeros(20).u32v(static_cast<u32>(ev.size())).raw(ev);
	return e;
}

bytes agile_event(u32 data_size)
{
	bytes e;
	e.u32v(9).u32v(6).u32v(2).u16v(0x000b).zeros(32).u16v(0x0004).zeros(20).u32v(data_size).zeros(data_size);
	return e;
}

TEST(TpmLog, EntrySizes)
{
	const bytes first = spec_id_event();
	bytes log = first;
	const bytes second = agile_event(13);
	log.raw(second);
	EXPECT_EQ(tcg2_event_size(log.data(), log.data()), first.size());
	EXPECT_EQ(tcg2_event_size(log.data() + first.size(), log.data()), second.size());
	EXPECT_EQ(second.size(), 12u + 2 + 32 + 2 + 20 + 4 + 13);

	bytes one;
	one.u32v(0).u32v(1).zeros(20).u32v(7).zeros(7);
	EXPECT_EQ(tcg1_event_size(one.data()), 39u);
}

TEST(TpmLog, EntriesThatDoNotParseHaveSizeZero)
{
	bytes log = spec_id_event();
	const size_t at = log.size();
	bytes unknown_alg;
	unknown_alg.u32v(9).u32v(6).u32v(2).u16v(0x0012).zeros(48).u16v(0x0004).zeros(20).u32v(0);
	log.raw(unknown_alg);
	EXPECT_EQ(tcg2_event_size(log.data() + at, log.data()), 0u);

	bytes wrong_count = spec_id_event();
	const size_t at2 = wrong_count.size();
	bytes e;
	e.u32v(9).u32v(6).u32v(1).u16v(0x0004).zeros(20).u32v(0);
	wrong_count.raw(e);
	EXPECT_EQ(tcg2_event_size(wrong_count.data() + at2, wrong_count.data()), 0u);

	bytes not_spec_id = spec_id_event();
	not_spec_id[32] = 'X'; // the signature
	EXPECT_EQ(tcg2_event_size(not_spec_id.data(), not_spec_id.data()), 0u);
}

TEST(TpmLog, FinalEventsAreSummed)
{
	const bytes log = spec_id_event();
	bytes table;
	table.u32v(1).u32v(0).u32v(2).u32v(0).raw(agile_event(3)).raw(agile_event(5));
	EXPECT_EQ(tcg2_final_events_size(table.data(), log.data()), agile_event(3).size() + agile_event(5).size());
}

struct fake_tcg2 {
	efi_tcg2_protocol proto;
	std::string log;
	std::vector<std::string> events;
	std::vector<std::pair<u64, u64>> data;
};
fake_tcg2* tcg2;

EFIAPI efi_status get_event_log(efi_tcg2_protocol*, u32 format, u64* location, u64* last, bool* truncated)
{
	*truncated = false;
	if (format != 2) {
		*location = 0;
		return EFI_INVALID_PARAMETER;
	}
	*location = reinterpret_cast<u64>(tcg2->log.data());
	*last = *location + spec_id_event().size();
	return EFI_SUCCESS;
}

EFIAPI efi_status hash_log_extend_event(efi_tcg2_protocol*, u64, u64 data, u64 size, void* event)
{
	const u32 n = *static_cast<const u32*>(event);
	tcg2->events.emplace_back(static_cast<const char*>(event), n);
	tcg2->data.push_back({data, size});
	return EFI_SUCCESS;
}

class Tcg2Test : public StubTest {
protected:
	fake_tcg2 fake{};

	void SetUp() override
	{
		StubTest::SetUp();
		tcg2 = &fake;
		fake.proto.get_event_log = get_event_log;
		fake.proto.hash_log_extend_event = hash_log_extend_event;
		firmware.install_protocol(TCG2_PROTOCOL_GUID, &fake);
	}
};

TEST_F(Tcg2Test, ATaggedEventRecordForTheRamDisk)
{
	static const char data[64] = {};
	ASSERT_EQ(measure_tagged_event(reinterpret_cast<u64>(data), sizeof(data), 0), EFI_SUCCESS);
	ASSERT_EQ(fake.events.size(), 1u);
	bytes want;
	want.u32v(13 + 26).u32v(14).u16v(1).u32v(9).u32v(6).u32v(0x8f3b22ec).u32v(13).raw(std::string("Tarvo initrd\0", 13));
	EXPECT_EQ(fake.events[0], want);
	EXPECT_EQ(fake.data[0], (std::pair<u64, u64>{reinterpret_cast<u64>(data), 64}));
	EXPECT_EQ(firmware.live_pools, 0);
}

TEST_F(StubTest, WithoutAMeasurementProtocolNothingIsSaid)
{
	EXPECT_EQ(measure_tagged_event(0x1000, 16, 1), EFI_UNSUPPORTED);
	EXPECT_EQ(firmware.console, "");
}

TEST_F(Tcg2Test, TheEventLogIsKeptAsATable)
{
	fake.log = spec_id_event() + agile_event(4);
	save_tpm_event_log();
	const u8* t = static_cast<const u8*>(firmware.table(TPM_EVENT_LOG_TABLE_GUID));
	ASSERT_NE(t, nullptr);
	u32 size;
	std::memcpy(&size, t, 4);
	EXPECT_EQ(size, fake.log.size());
	EXPECT_EQ(t[8], 2); // crypto-agile
	EXPECT_EQ(std::string(reinterpret_cast<const char*>(t + 9), size), fake.log);
	// The table block is the log plus 12 bytes, in ACPI reclaim memory.
	ASSERT_FALSE(firmware.pool_sizes.empty());
	EXPECT_EQ(firmware.pool_sizes.back(), fake.log.size() + 12);
	EXPECT_EQ(firmware.pool_types.back(), u32(EFI_ACPI_RECLAIM_MEMORY));
}

} // namespace
} // namespace efi_test
