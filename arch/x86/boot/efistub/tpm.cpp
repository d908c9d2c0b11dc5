// Measured boot: tagged events into PCR 9 (or the confidential-computing
// register it maps to), the firmware's event log kept for the kernel, and
// the memory-overwrite request.
#include "guids.h"
#include "stub.h"
#include "tpm_log.h"

namespace tarvo::efi {

namespace {

struct measured_event {
	u32 pcr;
	u32 event_id;
	u32 size;
	char description[52];
};
static_assert(sizeof(measured_event) == 64);

constexpr measured_event MEASURED_EVENTS[] = {
	{9, 0x8f3b22ec, 13, "Tarvo initrd"},
	{9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};

constexpr u32 EV_EVENT_TAG = 6;
constexpr u32 EVENT_HEADER_SIZE = 14;
constexpr u32 LOG_FORMAT_TCG_1_2 = 1, LOG_FORMAT_TCG_2 = 2;

struct [[gnu::packed]] tagged_event_record {
	u32 size;
	u32 header_size;
	u16 header_version;
	u32 pcr_index;
	u32 event_type;
	u32 tagged_event_id;
	u32 tagged_event_data_size;
	u8 data[];
};
static_assert(sizeof(tagged_event_record) == 26);

struct [[gnu::packed]] event_log_table {
	u32 size;
	u32 final_events_preboot_size;
	u8 version;
	u8 log[];
};
static_assert(sizeof(event_log_table) == 9);
// The block is the log plus 12 bytes: the 9 header bytes rounded up to the
// alignment of its 32-bit fields, which is what a reader of the table allows for.
constexpr u64 EVENT_LOG_TABLE_ROOM = 12;

template <typename T>
T* locate(const efi_guid& guid)
{
	void* p = nullptr;
	if (efi_failed(bs()->locate_protocol(&guid, nullptr, &p)))
		return nullptr;
	return static_cast<T*>(p);
}

struct event_log {
	u64 start;
	u64 last;
	u8 version;
	const void* final_table;
};

bool read_event_log(event_log* log)
{
	bool truncated;
	if (auto* tcg2 = locate<efi_tcg2_protocol>(TCG2_PROTOCOL_GUID)) {
		log->version = LOG_FORMAT_TCG_2;
		log->final_table = find_config_table(TCG2_FINAL_EVENTS_TABLE_GUID);
		efi_status status = tcg2->get_event_log(tcg2, LOG_FORMAT_TCG_2, &log->start, &log->last, &truncated);
		if (efi_failed(status) || !log->start) {
			log->version = LOG_FORMAT_TCG_1_2;
			log->final_table = nullptr;
			status = tcg2->get_event_log(tcg2, LOG_FORMAT_TCG_1_2, &log->start, &log->last, &truncated);
		}
		return !efi_failed(status) && log->start;
	}
	if (auto* cc = locate<efi_cc_protocol>(CC_MEASUREMENT_PROTOCOL_GUID)) {
		log->version = LOG_FORMAT_TCG_2;
		log->final_table = find_config_table(CC_FINAL_EVENTS_TABLE_GUID);
		efi_status status = cc->get_event_log(cc, LOG_FORMAT_TCG_2, &log->start, &log->last, &truncated);
		return !efi_failed(status) && log->start;
	}
	return false;
}

} // namespace

efi_status measure_tagged_event(u64 address, u64 size, int index)
{
	const measured_event& ev = MEASURED_EVENTS[index];
	auto* tcg2 = locate<efi_tcg2_protocol>(TCG2_PROTOCOL_GUID);
	efi_cc_protocol* cc = nullptr;
	u32 pcr = ev.pcr;
	efi_status status = EFI_SUCCESS;
	if (!tcg2) {
		cc = locate<efi_cc_protocol>(CC_MEASUREMENT_PROTOCOL_GUID);
		if (!cc)
			return EFI_UNSUPPORTED;
		status = cc->map_pcr_to_mr_index(cc, ev.pcr, &pcr);
	}
	tagged_event_record* rec = nullptr;
	if (!efi_failed(status))
		status = allocate_pool(EFI_LOADER_DATA, sizeof(*rec) + ev.size, reinterpret_cast<void**>(&rec));
	if (!efi_failed(status)) {
		*rec = {static_cast<u32>(sizeof(*rec) + ev.size), EVENT_HEADER_SIZE, 1, pcr, EV_EVENT_TAG,
			ev.event_id, ev.size};
		__builtin_memcpy(rec->data, ev.description, ev.size);
		status = tcg2 ? tcg2->hash_log_extend_event(tcg2, 0, address, size, rec)
			      : cc->hash_log_extend_event(cc, 0, address, size, rec);
		free_pool(rec);
	}
	if (efi_failed(status))
		stub_warn("Failed to measure data for event %d: 0x%lx\n", index, status);
	return status;
}

void save_tpm_event_log()
{
	event_log log = {};
	if (!read_event_log(&log))
		return;
	const u8* start = to_ptr<const u8>(log.start);
	const u8* last = to_ptr<const u8>(log.last);
	u64 size = static_cast<u64>(last - start);
	if (log.version == LOG_FORMAT_TCG_1_2)
		size += tcg1_event_size(last);
	else
		size += tcg2_event_size(last, start);

	event_log_table* t;
	if (efi_failed(allocate_pool(EFI_ACPI_RECLAIM_MEMORY, EVENT_LOG_TABLE_ROOM + size, reinterpret_cast<void**>(&t)))) {
		stub_err("Unable to allocate memory for event log\n");
		return;
	}
	u64 final_size = 0;
	if (log.final_table && log.version == LOG_FORMAT_TCG_2)
		final_size = tcg2_final_events_size(log.final_table, start);
	t->size = static_cast<u32>(size);
	t->final_events_preboot_size = static_cast<u32>(final_size);
	t->version = log.version;
	__builtin_memcpy(t->log, start, size);
	if (efi_failed(bs()->install_configuration_table(&TPM_EVENT_LOG_TABLE_GUID, t)))
		free_pool(t);
}

void enable_reset_attack_mitigation()
{
	static constexpr char16_t name[] = u"MemoryOverwriteRequestControl";
	u64 size = 0;
	if (rt()->get_variable(name, &MEMORY_OVERWRITE_CONTROL_GUID, nullptr, &size, nullptr) == EFI_NOT_FOUND)
		return;
	const u8 on = 1;
	rt()->set_variable(name, &MEMORY_OVERWRITE_CONTROL_GUID,
			   EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
			   sizeof(on), &on);
}

} // namespace tarvo::efi
