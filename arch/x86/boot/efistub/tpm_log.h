// Sizes of TPM event-log entries, as the firmware's logs lay them out.
#pragma once

#include <tarvo/types.h>

namespace tarvo::efi {

// An entry of a TPM 1.2 format log: 32 header bytes and its event data.
u64 tcg1_event_size(const void* entry);

// An entry of a crypto-agile log, whose digest sizes the log's first event
// (the "Spec ID Event03" record) lists; 0 when the entry or that record
// does not parse.
u64 tcg2_event_size(const void* entry, const void* log_start);

// Bytes of the events in a final-events table (64-bit version, 64-bit count, events).
u64 tcg2_final_events_size(const void* table, const void* log_start);

} // namespace tarvo::efi
