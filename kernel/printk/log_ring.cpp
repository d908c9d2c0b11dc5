// The lockless log ring: reservation, commit, tail pushing and reading.
//
// Every change of newest_id, oldest_id, a state word, the text head and
// tail and the finalized hint is a sequentially consistent compare-exchange;
// other loads of them are acquire loads. The order that makes readers safe:
// a text block's owner id is written after the head moved past it; a
// descriptor becomes reusable before the text tail passes its block; the
// text tail is pushed before the descriptor tail passes the descriptor.
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/irqflags.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/string.h>

#include <asm/processor.h>

#include "log_ring.h"

namespace tarvo {

namespace {

constexpr unsigned long ID_MASK = (1UL << 62) - 1;
constexpr unsigned long FAILED_LPOS = 1; // text allocation failed
constexpr unsigned long EMPTY_LPOS = 3;	 // empty text
constexpr u32 BLOCK_ID_SIZE = sizeof(unsigned long);

// --- Atomic accesses -------------------------------------------------------

unsigned long load_acquire(const unsigned long* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }

bool exchange(unsigned long* word, unsigned long* expected, unsigned long desired)
{
	return __atomic_compare_exchange_n(word, expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// --- Descriptor ids and states ----------------------------------------------

constexpr unsigned long state_value(unsigned long id, desc_state state)
{
	return (static_cast<unsigned long>(state) << 62) | (id & ID_MASK);
}

constexpr unsigned long state_id(unsigned long value) { return value & ID_MASK; }

desc_state state_of(unsigned long id, unsigned long value)
{
	if (state_id(value) != id)
		return desc_state::miss;
	return static_cast<desc_state>(value >> 62);
}

log_desc* desc_of(log_ring* ring, unsigned long id) { return &ring->desc_array[id & (log_desc_count(ring) - 1)]; }

log_record_info* info_of(log_ring* ring, unsigned long id)
{
	return &ring->info_array[id & (log_desc_count(ring) - 1)];
}

unsigned long id_prev_wrap(log_ring* ring, unsigned long id) { return (id - log_desc_count(ring)) & ID_MASK; }

// --- Text positions -------------------------------------------------------

unsigned long text_index(log_ring* ring, unsigned long lpos) { return lpos & (log_text_size(ring) - 1); }
unsigned long text_wraps(log_ring* ring, unsigned long lpos) { return lpos >> ring->text_order; }
unsigned long text_wrap_start(log_ring* ring, unsigned long lpos) { return lpos & ~(log_text_size(ring) - 1); }
bool lpos_dataless(unsigned long lpos) { return lpos & 1; }
bool block_dataless(const log_desc& desc)
{
	return lpos_dataless(desc.text_begin_pos) && lpos_dataless(desc.text_end_pos);
}

// A text of n bytes takes n rounded up to 8, plus the owner id.
u32 block_size(u32 text_size) { return ((text_size + 7) & ~7U) + BLOCK_ID_SIZE; }

unsigned long* block_id_at(log_ring* ring, unsigned long lpos)
{
	return reinterpret_cast<unsigned long*>(&ring->text_array[text_index(ring, lpos)]);
}

char* block_data_at(log_ring* ring, unsigned long lpos)
{
	return &ring->text_array[text_index(ring, lpos) + BLOCK_ID_SIZE];
}

bool text_size_fits(log_ring* ring, u32 size)
{
	return size == 0 || block_size(size) <= log_text_size(ring) - BLOCK_ID_SIZE;
}

// Where a block of `size` bytes starting at `begin` ends; a block never
// wraps, it restarts at offset 0 of the next wrap instead.
unsigned long next_lpos(log_ring* ring, unsigned long begin, u32 size)
{
	unsigned long next = begin + size;
	if (text_wraps(ring, begin) == text_wraps(ring, next))
		return next;
	return text_wrap_start(ring, next) + size;
}

// --- Reading descriptors ----------------------------------------------------

// Copies descriptor `id` with the consistency test: the state word is read
// before and after the copy. Returns the state found the second time.
desc_state desc_read(log_ring* ring, unsigned long id, log_desc* out, u64* seq_out, u32* writer_out)
{
	log_desc* desc = desc_of(ring, id);
	log_record_info* info = info_of(ring, id);
	unsigned long value = load_acquire(&desc->state_word);
	desc_state state = state_of(id, value);
	if (state == desc_state::miss || state == desc_state::reserved) {
		out->state_word = value;
		return state;
	}
	out->text_begin_pos = READ_ONCE(desc->text_begin_pos);
	out->text_end_pos = READ_ONCE(desc->text_end_pos);
	if (seq_out)
		*seq_out = READ_ONCE(info->seq);
	if (writer_out)
		*writer_out = READ_ONCE(info->writer_id);
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	value = load_acquire(&desc->state_word);
	out->state_word = value;
	return state_of(id, value);
}

// 0 when descriptor id holds finalized record seq; -ENOENT when it holds
// it without data; -EINVAL otherwise.
int desc_read_finalized_seq(log_ring* ring, unsigned long id, u64 seq, log_desc* out)
{
	u64 found = 0;
	desc_state state = desc_read(ring, id, out, &found, nullptr);
	if (state == desc_state::miss || state == desc_state::reserved || state == desc_state::committed ||
	    found != seq)
		return -EINVAL;
	if (state == desc_state::reusable ||
	    (out->text_begin_pos == FAILED_LPOS && out->text_end_pos == FAILED_LPOS))
		return -ENOENT;
	return 0;
}

// Moves descriptor id from state `from` to `to` when it is in `from`. The
// state is looked at first: a compare-exchange that would fail still takes
// the word's cache line from the CPU that wrote it last, and every writer
// passes here for descriptors other writers own.
bool desc_change_state(log_ring* ring, unsigned long id, desc_state from, desc_state to)
{
	unsigned long* word = &desc_of(ring, id)->state_word;
	unsigned long expected = state_value(id, from);
	if (load_acquire(word) != expected)
		return false;
	return exchange(word, &expected, state_value(id, to));
}

void desc_make_reusable(log_ring* ring, unsigned long id)
{
	desc_change_state(ring, id, desc_state::finalized, desc_state::reusable);
}

// --- Pushing the tails ----------------------------------------------------

// Makes every block from begin up to end reusable; *next receives where the
// walk stopped. False when a block still belongs to a record being written.
bool text_make_reusable(log_ring* ring, unsigned long begin, unsigned long end, unsigned long* next)
{
	while (end - begin - 1 < log_text_size(ring)) {
		unsigned long id = READ_ONCE(*block_id_at(ring, begin));
		log_desc desc;
		switch (desc_read(ring, id, &desc, nullptr, nullptr)) {
		case desc_state::miss:
		case desc_state::reserved:
		case desc_state::committed:
			return false;
		case desc_state::finalized:
			if (desc.text_begin_pos != begin)
				return false;
			desc_make_reusable(ring, id);
			break;
		case desc_state::reusable:
			if (desc.text_begin_pos != begin)
				return false;
			break;
		}
		begin = desc.text_end_pos;
	}
	*next = begin;
	return true;
}

bool text_push_tail(log_ring* ring, unsigned long lpos)
{
	if (lpos_dataless(lpos))
		return true;
	unsigned long tail = load_acquire(&ring->text_tail_pos);
	while (lpos - tail - 1 < log_text_size(ring)) {
		unsigned long next;
		if (!text_make_reusable(ring, tail, lpos, &next)) {
			unsigned long moved = load_acquire(&ring->text_tail_pos);
			if (moved == tail)
				return false;
			tail = moved;
			continue;
		}
		if (exchange(&ring->text_tail_pos, &tail, next))
			break;
	}
	return true;
}

bool desc_push_tail(log_ring* ring, unsigned long tail_id)
{
	log_desc desc;
	switch (desc_read(ring, tail_id, &desc, nullptr, nullptr)) {
	case desc_state::miss:
		// Exactly one wrap behind: a writer is reserving that slot now.
		return state_id(desc.state_word) != id_prev_wrap(ring, tail_id);
	case desc_state::reserved:
	case desc_state::committed:
		return false;
	case desc_state::finalized:
		desc_make_reusable(ring, tail_id);
		break;
	case desc_state::reusable:
		break;
	}
	if (!text_push_tail(ring, desc.text_end_pos))
		return false;

	unsigned long next_id = (tail_id + 1) & ID_MASK;
	desc_state next_state = desc_read(ring, next_id, &desc, nullptr, nullptr);
	if (next_state == desc_state::finalized || next_state == desc_state::reusable) {
		unsigned long expected = tail_id;
		exchange(&ring->oldest_id, &expected, next_id);
	} else if (load_acquire(&ring->oldest_id) == tail_id) {
		return false;
	}
	return true;
}

bool desc_reserve(log_ring* ring, unsigned long* id_out)
{
	unsigned long head = load_acquire(&ring->newest_id);
	unsigned long id;
	for (;;) {
		id = (head + 1) & ID_MASK;
		if (id_prev_wrap(ring, id) == load_acquire(&ring->oldest_id) &&
		    !desc_push_tail(ring, id_prev_wrap(ring, id)))
			return false;
		if (exchange(&ring->newest_id, &head, id))
			break;
		// Another CPU took the id: let the line settle before the next try.
		cpu_relax();
	}

	log_desc* desc = desc_of(ring, id);
	unsigned long previous = load_acquire(&desc->state_word);
	if (WARN_ON_ONCE(previous && state_of(id_prev_wrap(ring, id), previous) != desc_state::reusable))
		return false;
	if (WARN_ON_ONCE(!exchange(&desc->state_word, &previous, state_value(id, desc_state::reserved))))
		return false;
	*id_out = id;
	return true;
}

// --- Text allocation ------------------------------------------------------

char* text_alloc(log_ring* ring, u32 size, log_desc* desc, unsigned long id)
{
	if (size == 0) {
		desc->text_begin_pos = EMPTY_LPOS;
		desc->text_end_pos = EMPTY_LPOS;
		return nullptr;
	}
	u32 blk = block_size(size);
	unsigned long begin = load_acquire(&ring->text_head_pos);
	unsigned long next;
	for (;;) {
		next = next_lpos(ring, begin, blk);
		if (!text_push_tail(ring, next - log_text_size(ring))) {
			desc->text_begin_pos = FAILED_LPOS;
			desc->text_end_pos = FAILED_LPOS;
			return nullptr;
		}
		if (exchange(&ring->text_head_pos, &begin, next))
			break;
		cpu_relax();
	}

	WRITE_ONCE(*block_id_at(ring, begin), id);
	char* data = block_data_at(ring, begin);
	if (text_wraps(ring, begin) != text_wraps(ring, next)) {
		WRITE_ONCE(*block_id_at(ring, 0), id);
		data = block_data_at(ring, 0);
	}
	WRITE_ONCE(desc->text_begin_pos, begin);
	WRITE_ONCE(desc->text_end_pos, next);
	return data;
}

// Grows the newest block in place (or moves it to offset 0 when it now
// wraps); null when it is not the newest block or the tail cannot move.
char* text_realloc(log_ring* ring, u32 size, log_desc* desc, unsigned long id)
{
	unsigned long head = load_acquire(&ring->text_head_pos);
	if (head != desc->text_end_pos)
		return nullptr;
	bool wrapped = text_wraps(ring, desc->text_begin_pos) != text_wraps(ring, desc->text_end_pos);
	unsigned long next = next_lpos(ring, desc->text_begin_pos, block_size(size));

	if (head - next < log_text_size(ring)) // the block does not grow
		return block_data_at(ring, wrapped ? 0 : desc->text_begin_pos);
	if (!text_push_tail(ring, next - log_text_size(ring)))
		return nullptr;
	if (!exchange(&ring->text_head_pos, &head, next))
		return nullptr;

	char* data = block_data_at(ring, desc->text_begin_pos);
	if (text_wraps(ring, desc->text_begin_pos) != text_wraps(ring, next)) {
		char* old = data;
		WRITE_ONCE(*block_id_at(ring, 0), id);
		data = block_data_at(ring, 0);
		if (!wrapped)
			memcpy(data, old, desc->text_end_pos - desc->text_begin_pos - BLOCK_ID_SIZE);
	}
	WRITE_ONCE(desc->text_end_pos, next);
	return data;
}

// The data area of a block and its size (owner id excluded); null when the
// block has none or its description is not sound.
const char* text_data(log_ring* ring, const log_desc& desc, u32* size)
{
	if (block_dataless(desc)) {
		if (desc.text_begin_pos == EMPTY_LPOS && desc.text_end_pos == EMPTY_LPOS) {
			*size = 0;
			return "";
		}
		return nullptr;
	}
	unsigned long begin = desc.text_begin_pos, end = desc.text_end_pos;
	const char* data;
	unsigned long bytes;
	if (text_wraps(ring, begin) == text_wraps(ring, end) && begin < end) {
		data = &ring->text_array[text_index(ring, begin)];
		bytes = end - begin;
	} else if (text_wraps(ring, begin + log_text_size(ring)) == text_wraps(ring, end)) {
		data = ring->text_array;
		bytes = text_index(ring, end);
	} else {
		return nullptr;
	}
	if ((bytes & 7) || bytes < BLOCK_ID_SIZE)
		return nullptr;
	*size = static_cast<u32>(bytes - BLOCK_ID_SIZE);
	return data + BLOCK_ID_SIZE;
}

u32 text_footprint(log_ring* ring, const log_desc& desc)
{
	if (block_dataless(desc))
		return 0;
	unsigned long begin = text_index(ring, desc.text_begin_pos);
	unsigned long end = text_index(ring, desc.text_end_pos);
	if (text_wraps(ring, desc.text_begin_pos) == text_wraps(ring, desc.text_end_pos))
		return static_cast<u32>(end - begin);
	return static_cast<u32>(end + log_text_size(ring) - begin);
}

unsigned int count_lines(const char* text, unsigned int len)
{
	unsigned int lines = 1;
	for (unsigned int i = 0; i < len; i++)
		lines += text[i] == '\n';
	return lines;
}

// --- Reading records ------------------------------------------------------

// Reads exactly record seq: 0, -ENOENT (exists without data) or -EINVAL.
int read_record(log_ring* ring, u64 seq, log_record* rec, unsigned int* line_count)
{
	unsigned long id = state_id(load_acquire(&desc_of(ring, seq)->state_word));
	log_desc desc;
	int err = desc_read_finalized_seq(ring, id, seq, &desc);
	if (err)
		return err;

	log_record_info* info = info_of(ring, id);
	u16 text_len = READ_ONCE(info->text_len);
	if (rec && rec->info) {
		// Copied word by word so that a concurrent rewrite is a plain
		// (detected) stale read, not a torn access.
		const unsigned long* from = reinterpret_cast<const unsigned long*>(info);
		unsigned long* to = reinterpret_cast<unsigned long*>(rec->info);
		for (size_t i = 0; i < sizeof(*info) / sizeof(unsigned long); i++)
			to[i] = __atomic_load_n(&from[i], __ATOMIC_RELAXED);
	}
	bool want_text = rec && rec->text && rec->text_capacity;
	if (want_text || line_count) {
		u32 size;
		const char* data = text_data(ring, desc, &size);
		if (!data || size < text_len)
			return -ENOENT;
		if (line_count)
			*line_count = count_lines(data, text_len);
		if (want_text)
			memcpy(rec->text, data, text_len < rec->text_capacity ? text_len : rec->text_capacity);
	}
	return desc_read_finalized_seq(ring, id, seq, &desc);
}

// The sequence number of the oldest descriptor still in the ring.
u64 oldest_seq(log_ring* ring)
{
	for (;;) {
		unsigned long id = load_acquire(&ring->oldest_id);
		log_desc desc;
		u64 seq = 0;
		desc_state state = desc_read(ring, id, &desc, &seq, nullptr);
		if (state == desc_state::finalized || state == desc_state::reusable)
			return seq;
	}
}

// Reads the first readable record at or after *seq, updating *seq.
bool read_valid(log_ring* ring, u64* seq, log_record* rec, unsigned int* line_count)
{
	int err;
	while ((err = read_record(ring, *seq, rec, line_count))) {
		u64 tail = oldest_seq(ring);
		if (*seq < tail)
			*seq = tail;
		else if (err == -ENOENT)
			(*seq)++;
		else if (panic_on_this_cpu() && *seq + 1 < log_ring_next_reserve_seq(ring))
			(*seq)++; // a stopped CPU will never finish it
		else
			return false;
	}
	return true;
}

void advance_finalized_hint(log_ring* ring)
{
	unsigned long old_seq = load_acquire(&ring->finalized_hint_seq);
	for (;;) {
		u64 finalized = old_seq;
		u64 attempt = finalized + 1;
		while (read_valid(ring, &attempt, nullptr, nullptr)) {
			finalized = attempt;
			attempt++;
		}
		if (finalized == old_seq)
			return;
		if (exchange(&ring->finalized_hint_seq, &old_seq, finalized))
			return;
	}
}

void desc_make_final(log_ring* ring, unsigned long id)
{
	if (desc_change_state(ring, id, desc_state::committed, desc_state::finalized))
		advance_finalized_hint(ring);
}

void commit_as(log_reservation* res, desc_state state)
{
	unsigned long expected = state_value(res->id, desc_state::reserved);
	if (!exchange(&desc_of(res->ring, res->id)->state_word, &expected, state_value(res->id, state)))
		WARN_ON_ONCE(true);
	local_irq_restore(res->irq_flags);
}

} // namespace

// --- Interfaces -------------------------------------------------------------

bool log_ring_reserve(log_reservation* res, log_ring* ring, log_record* rec)
{
	if (!text_size_fits(ring, rec->text_capacity))
		goto fail_early;

	local_irq_save(res->irq_flags);
	unsigned long id;
	if (!desc_reserve(ring, &id)) {
		__atomic_fetch_add(&ring->reserve_failures, 1, __ATOMIC_RELAXED);
		local_irq_restore(res->irq_flags);
		goto fail_early;
	}

	{
		log_desc* desc = desc_of(ring, id);
		log_record_info* info = info_of(ring, id);
		u64 old_seq = info->seq;
		memset(info, 0, sizeof(*info));
		u64 seq = (old_seq == 0 && (id & (log_desc_count(ring) - 1)) != 0) ? id & (log_desc_count(ring) - 1)
										   : old_seq + log_desc_count(ring);
		WRITE_ONCE(info->seq, seq);

		res->ring = ring;
		res->id = id;
		// Only the newest record may be extended.
		if (seq != 0)
			desc_make_final(ring, (id - 1) & ID_MASK);

		rec->text = text_alloc(ring, rec->text_capacity, desc, id);
		if (rec->text_capacity && !rec->text) {
			log_ring_commit(res);
			goto fail_early;
		}
		rec->info = info;
		res->text_footprint = text_footprint(ring, *desc);
		return true;
	}

fail_early:
	*rec = log_record{};
	return false;
}

bool log_ring_reserve_in_last(log_reservation* res, log_ring* ring, log_record* rec, u32 writer_id,
			      unsigned int max_size)
{
	local_irq_save(res->irq_flags);
	unsigned long id = load_acquire(&ring->newest_id);
	log_desc* desc = desc_of(ring, id);
	log_record_info* info = info_of(ring, id);
	unsigned long expected = state_value(id, desc_state::committed);
	if (READ_ONCE(info->writer_id) != writer_id ||
	    !exchange(&desc->state_word, &expected, state_value(id, desc_state::reserved))) {
		local_irq_restore(res->irq_flags);
		*rec = log_record{};
		return false;
	}
	res->ring = ring;
	res->id = id;

	u32 size;
	if (info->writer_id != writer_id)
		goto fail;
	if (block_dataless(*desc)) {
		if (info->text_len != 0) {
			pr_warn_once("wrong text_len value (%hu, expecting 0)\n", info->text_len);
			info->text_len = 0;
		}
		if (!text_size_fits(ring, rec->text_capacity) || rec->text_capacity > max_size)
			goto fail;
		rec->text = text_alloc(ring, rec->text_capacity, desc, id);
	} else {
		if (!text_data(ring, *desc, &size))
			goto fail;
		if (info->text_len > size) {
			pr_warn_once("wrong text_len value (%hu, expecting <=%u)\n", info->text_len, size);
			info->text_len = static_cast<u16>(size);
		}
		rec->text_capacity += info->text_len;
		if (!text_size_fits(ring, rec->text_capacity) || rec->text_capacity > max_size)
			goto fail;
		rec->text = text_realloc(ring, rec->text_capacity, desc, id);
	}
	if (rec->text_capacity && !rec->text)
		goto fail;
	rec->info = info;
	res->text_footprint = text_footprint(ring, *desc);
	return true;

fail:
	log_ring_commit(res);
	*rec = log_record{};
	return false;
}

void log_ring_commit(log_reservation* res)
{
	commit_as(res, desc_state::committed);
	// A newer record was reserved meanwhile: nobody can extend this one.
	if (load_acquire(&res->ring->newest_id) != res->id)
		desc_make_final(res->ring, res->id);
}

void log_ring_final_commit(log_reservation* res)
{
	commit_as(res, desc_state::finalized);
	advance_finalized_hint(res->ring);
}

u32 log_reservation_text_space(const log_reservation* res) { return res->text_footprint; }

bool log_ring_read_valid(log_ring* ring, u64 seq, log_record* rec)
{
	u64 found = seq;
	if (!read_valid(ring, &found, rec, nullptr))
		return false;
	if (rec->info)
		rec->info->seq = found;
	return true;
}

bool log_ring_read_valid_info(log_ring* ring, u64 seq, log_record_info* info, unsigned int* line_count)
{
	log_record rec{ info, nullptr, 0 };
	u64 found = seq;
	if (!read_valid(ring, &found, &rec, line_count))
		return false;
	if (info)
		info->seq = found;
	return true;
}

u64 log_ring_first_valid_seq(log_ring* ring)
{
	u64 seq = 0;
	if (!read_valid(ring, &seq, nullptr, nullptr))
		return 0;
	return seq;
}

u64 log_ring_next_seq(log_ring* ring)
{
	u64 seq = load_acquire(&ring->finalized_hint_seq);
	if (seq != 0)
		seq++;
	while (read_valid(ring, &seq, nullptr, nullptr))
		seq++;
	return seq;
}

u64 log_ring_next_reserve_seq(log_ring* ring)
{
	for (;;) {
		u64 hint = load_acquire(&ring->finalized_hint_seq);
		unsigned long hint_id = state_id(load_acquire(&desc_of(ring, hint)->state_word));
		unsigned long newest = load_acquire(&ring->newest_id);
		log_desc desc;
		if (desc_read_finalized_seq(ring, hint_id, hint, &desc) == -EINVAL) {
			if (hint != 0)
				continue; // overwritten meanwhile
			unsigned long initial = log_initial_id(ring->desc_order);
			if (newest == initial)
				return 0;
			hint_id = (initial + 1) & ID_MASK;
		}
		return hint + ((newest - hint_id) & ID_MASK) + 1;
	}
}

void log_ring_init(log_ring* ring, char* text_array, u32 text_order, log_desc* desc_array, u32 desc_order,
		   log_record_info* info_array)
{
	u32 count = 1U << desc_order;
	memset(desc_array, 0, sizeof(*desc_array) * count);
	memset(info_array, 0, sizeof(*info_array) * count);
	unsigned long initial = log_initial_id(desc_order);

	ring->desc_order = desc_order;
	ring->desc_array = desc_array;
	ring->info_array = info_array;
	ring->newest_id = initial;
	ring->oldest_id = initial;
	ring->finalized_hint_seq = 0;
	ring->text_order = text_order;
	ring->text_array = text_array;
	ring->text_head_pos = -(1UL << text_order);
	ring->text_tail_pos = -(1UL << text_order);
	ring->reserve_failures = 0;

	desc_array[count - 1].state_word = state_value(initial, desc_state::reusable);
	desc_array[count - 1].text_begin_pos = FAILED_LPOS;
	desc_array[count - 1].text_end_pos = FAILED_LPOS;
	info_array[0].seq = -static_cast<u64>(count);
	info_array[count - 1].seq = 0;
}

} // namespace tarvo
