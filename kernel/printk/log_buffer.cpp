// The static log ring, in use from the first instruction on, and the log's
// start-up steps.
#include "internal.h"

namespace tarvo {

namespace {

constexpr u32 STATIC_TEXT_ORDER = 17; // 128 KiB of text
constexpr u32 STATIC_DESC_ORDER = 12; // one descriptor per 32 bytes of text

constinit log_ring_storage<STATIC_TEXT_ORDER, STATIC_DESC_ORDER> static_storage;
__aligned(8) char static_text[1U << STATIC_TEXT_ORDER];

constinit log_ring static_ring = {
	STATIC_DESC_ORDER,
	static_storage.descs,
	static_storage.infos,
	log_initial_id(STATIC_DESC_ORDER),
	log_initial_id(STATIC_DESC_ORDER),
	0,
	STATIC_TEXT_ORDER,
	static_text,
	-(1UL << STATIC_TEXT_ORDER),
	-(1UL << STATIC_TEXT_ORDER),
	0,
};

} // namespace

log_ring* log_current_ring = &static_ring;

char* log_text_area_address() { return log_current_ring->text_array; }
u32 log_text_area_length() { return static_cast<u32>(log_text_size(log_current_ring)); }

// The larger ring that "log_buf_len" or many CPUs ask for needs the early
// allocator; until it exists the static ring stays in use, and the late
// call only switches the log to its per-CPU state.
void log_buffer_setup(bool early)
{
	if (!early)
		log_percpu_ready = true;
}

} // namespace tarvo
