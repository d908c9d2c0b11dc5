// Parsing of TPM event-log entries for their sizes.
#include "tpm_log.h"

namespace tarvo::efi {

namespace {

constexpr u32 EV_NO_ACTION = 3;
constexpr u32 TCG1_HEADER = 32;       // pcr, type, SHA-1 digest, event size
constexpr u32 SPEC_ID_ALGS_COUNT = 24; // offset of the algorithm count in the Spec ID event
constexpr u32 SPEC_ID_MAX_ALGS = 16;
constexpr char SPEC_ID_SIGNATURE[16] = "Spec ID Event03";

template <typename T>
T read(const u8* p)
{
	T v;
	__builtin_memcpy(&v, p, sizeof(v));
	return v;
}

struct spec_id {
	u32 count;
	u16 alg[SPEC_ID_MAX_ALGS];
	u16 size[SPEC_ID_MAX_ALGS];
};

bool parse_spec_id(const u8* log, spec_id* id)
{
	if (read<u32>(log) != 0 || read<u32>(log + 4) != EV_NO_ACTION)
		return false;
	for (int i = 0; i < 20; i++) {
		if (log[8 + i])
			return false;
	}
	const u32 event_size = read<u32>(log + 28);
	const u8* ev = log + TCG1_HEADER;
	if (event_size < SPEC_ID_ALGS_COUNT + 4 || __builtin_memcmp(ev, SPEC_ID_SIGNATURE, sizeof(SPEC_ID_SIGNATURE)))
		return false;
	id->count = read<u32>(ev + SPEC_ID_ALGS_COUNT);
	if (!id->count || id->count > SPEC_ID_MAX_ALGS ||
	    SPEC_ID_ALGS_COUNT + 4 + 4ULL * id->count > event_size)
		return false;
	for (u32 i = 0; i < id->count; i++) {
		id->alg[i] = read<u16>(ev + SPEC_ID_ALGS_COUNT + 4 + 4 * i);
		id->size[i] = read<u16>(ev + SPEC_ID_ALGS_COUNT + 6 + 4 * i);
	}
	return true;
}

u64 event2_size(const u8* entry, const spec_id& id)
{
	const u32 count = read<u32>(entry + 8);
	if (count != id.count)
		return 0;
	u64 off = 12;
	for (u32 i = 0; i < count; i++) {
		const u16 alg = read<u16>(entry + off);
		u32 j = 0;
		while (j < id.count && id.alg[j] != alg)
			j++;
		if (j == id.count)
			return 0;
		off += 2 + id.size[j];
	}
	return off + 4 + read<u32>(entry + off);
}

} // namespace

u64 tcg1_event_size(const void* entry)
{
	return TCG1_HEADER + read<u32>(static_cast<const u8*>(entry) + 28);
}

u64 tcg2_event_size(const void* entry, const void* log_start)
{
	spec_id id;
	if (!parse_spec_id(static_cast<const u8*>(log_start), &id))
		return 0;
	// The first entry is the Spec ID record itself, in the 1.2 layout.
	if (entry == log_start)
		return tcg1_event_size(entry);
	return event2_size(static_cast<const u8*>(entry), id);
}

u64 tcg2_final_events_size(const void* table, const void* log_start)
{
	spec_id id;
	if (!parse_spec_id(static_cast<const u8*>(log_start), &id))
		return 0;
	const u8* t = static_cast<const u8*>(table);
	const u64 n = read<u64>(t + 8);
	const u8* ev = t + 16;
	u64 total = 0;
	for (u64 i = 0; i < n; i++) {
		const u64 size = event2_size(ev, id);
		if (!size)
			break;
		total += size;
		ev += size;
	}
	return total;
}

} // namespace tarvo::efi
