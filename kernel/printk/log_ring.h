// The log ring: every stored message is one record in a lockless ring
// buffer that any context may write, non-maskable interrupts included.
//
// A record is a fixed-size descriptor (state word and text positions) plus
// its metadata, both indexed by descriptor id, and a variable-size text
// block in a byte ring. Nothing here waits: a writer that finds the oldest
// record still being written fails; a reader copies and then checks that
// what it copied was not recycled meanwhile.
//
// Why a reader's copy is safe: a descriptor moves reserved -> committed ->
// finalized -> reusable -> reserved (one wrap later, with a new id). The
// reader reads the state word before and after copying; only a record
// that was finalized (or reusable) with the same id both times, and whose
// metadata carried the sequence number asked for, is accepted.
#pragma once

#include <tarvo/printk.h>
#include <tarvo/types.h>

namespace tarvo {

// Descriptor states, in bits 62-63 of the state word.
enum class desc_state : unsigned long {
	reserved = 0,  // a writer owns it
	committed = 1, // complete; its writer may reopen it to append
	finalized = 2, // complete and closed; readable
	reusable = 3,  // may be recycled
	miss = 4,      // the descriptor holds another id (reads only)
};

struct log_desc {
	unsigned long state_word; // atomic: state << 62 | id
	unsigned long text_begin_pos;
	unsigned long text_end_pos;
};

// Record flags.
constexpr u8 rec_flag_newline = 2; // the message ended its line
constexpr u8 rec_flag_cont = 8;	   // continues an earlier record of its writer

struct log_record_info {
	u64 seq;
	u64 time_ns;
	u16 text_len;
	u8 facility;
	u8 flags : 5;
	u8 level : 3;
	u32 writer_id;
	log_device_tags device_tags;
};

// Every writer changes the atomic words of its ring for every record: each
// of them has a cache line of its own, away from the sizes and array
// addresses that every access reads, so that a change of one does not take
// the others (or those) from the CPUs that use them.
struct alignas(64) log_ring {
	// Descriptor ring.
	u32 desc_order;
	log_desc* desc_array;
	log_record_info* info_array;
	alignas(64) unsigned long newest_id; // atomic
	alignas(64) unsigned long oldest_id; // atomic
	alignas(64) unsigned long finalized_hint_seq; // atomic; lags behind
	// Text ring.
	alignas(64) u32 text_order;
	char* text_array;
	alignas(64) unsigned long text_head_pos; // atomic
	alignas(64) unsigned long text_tail_pos; // atomic
	unsigned long reserve_failures; // atomic; kept, never read back
};

// A reader's or writer's view of one record.
struct log_record {
	log_record_info* info;
	char* text;
	u32 text_capacity;
};

// A writer's handle between reserve and commit.
struct log_reservation {
	log_ring* ring;
	unsigned long irq_flags;
	unsigned long id;
	u32 text_footprint;
};

constexpr u32 log_desc_count(const log_ring* ring) { return 1U << ring->desc_order; }
constexpr unsigned long log_text_size(const log_ring* ring) { return 1UL << ring->text_order; }

// The id every descriptor of a fresh ring of 2^desc_order descriptors
// starts from: the 32-bit two's complement of (count + 1), zero-extended,
// so that the first reserved id has index 0.
constexpr unsigned long log_initial_id(u32 desc_order)
{
	return static_cast<u32>(-static_cast<s64>((1UL << desc_order) + 1));
}

[[nodiscard]] bool log_ring_reserve(log_reservation* res, log_ring* ring, log_record* rec);
[[nodiscard]] bool log_ring_reserve_in_last(log_reservation* res, log_ring* ring, log_record* rec, u32 writer_id,
					    unsigned int max_size);
void log_ring_commit(log_reservation* res);
void log_ring_final_commit(log_reservation* res);
u32 log_reservation_text_space(const log_reservation* res);

[[nodiscard]] bool log_ring_read_valid(log_ring* ring, u64 seq, log_record* rec);
[[nodiscard]] bool log_ring_read_valid_info(log_ring* ring, u64 seq, log_record_info* info,
					    unsigned int* line_count);
u64 log_ring_first_valid_seq(log_ring* ring);
u64 log_ring_next_seq(log_ring* ring);
u64 log_ring_next_reserve_seq(log_ring* ring);

void log_ring_init(log_ring* ring, char* text_array, u32 text_order, log_desc* desc_array, u32 desc_order,
		   log_record_info* info_array);

// The ring in use: the static one until the boot-time enlargement.
extern log_ring* log_current_ring;

// Storage for a ring of 2^DescOrder descriptors and 2^TextOrder text
// bytes, built empty at compile time (the static ring exists from the
// first instruction on).
template <u32 TextOrder, u32 DescOrder>
struct log_ring_storage {
	log_desc descs[1U << DescOrder];
	log_record_info infos[1U << DescOrder];

	constexpr log_ring_storage() : descs{}, infos{}
	{
		constexpr u32 count = 1U << DescOrder;
		descs[count - 1].state_word = (static_cast<unsigned long>(desc_state::reusable) << 62) |
					      log_initial_id(DescOrder);
		descs[count - 1].text_begin_pos = 1;
		descs[count - 1].text_end_pos = 1;
		infos[0].seq = -static_cast<u64>(count);
		infos[count - 1].seq = 0;
	}
};

} // namespace tarvo
