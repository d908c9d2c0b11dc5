// The static log ring, in use from the first instruction on, and the
// boot-time move to a larger ring.
#include <tarvo/cmdline.h>
#include <tarvo/errno.h>
#include <tarvo/irqflags.h>
#include <tarvo/string.h>

#include "log_buffer.h"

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

constexpr u64 LOG_BUF_LEN_MAX = 1ULL << 31;

u64 round_up_pow2(u64 v)
{
	u64 p = 1;
	while (p < v)
		p <<= 1;
	return p;
}

} // namespace

log_ring* log_current_ring = &static_ring;
u64 log_buf_len_wanted;

log_ring* log_static_ring() { return &static_ring; }

char* log_text_area_address() { return log_current_ring->text_array; }
u32 log_text_area_length() { return static_cast<u32>(log_text_size(log_current_ring)); }

void log_buf_len_update(u64 size)
{
	if (size > LOG_BUF_LEN_MAX) {
		pr_err("printk: log_buf over 2G is not supported.\n");
		size = LOG_BUF_LEN_MAX;
	}
	if (size)
		size = round_up_pow2(size);
	if (size > log_text_size(log_current_ring))
		log_buf_len_wanted = size;
}

int log_buf_len_param(char* value)
{
	if (!value)
		return -EINVAL;
	log_buf_len_update(memparse(value, nullptr));
	return 0;
}

void log_buf_len_for_cpus(unsigned int possible_cpus)
{
	constexpr u64 per_cpu = 4096;
	constexpr u64 extra_min = 65536;
	if (possible_cpus <= 1)
		return;
	u64 extra = (possible_cpus - 1) * per_cpu;
	if (extra <= extra_min)
		return;
	pr_info("printk: log_buf_len individual max cpu contribution: %d bytes\n", static_cast<int>(per_cpu));
	pr_info("printk: log_buf_len total cpu_extra contributions: %d bytes\n", static_cast<int>(extra));
	pr_info("printk: log_buf_len min size: %d bytes\n", 1 << STATIC_TEXT_ORDER);
	log_buf_len_update((1ULL << STATIC_TEXT_ORDER) + extra);
}

u64 log_ring_copy_records(log_ring* dest, log_ring* src, u64 seq, u32* free_bytes)
{
	char text[LOG_LINE_MAX];
	log_record_info info;
	log_record rec{ &info, text, sizeof(text) };
	while (log_ring_read_valid(src, seq, &rec)) {
		log_reservation res;
		log_record out{ nullptr, nullptr, info.text_len };
		if (log_ring_reserve(&res, dest, &out)) {
			if (info.text_len)
				memcpy(out.text, text, info.text_len);
			u64 new_seq = out.info->seq;
			*out.info = info;
			out.info->seq = new_seq;
			log_ring_final_commit(&res);
			u32 space = log_reservation_text_space(&res);
			*free_bytes = *free_bytes > space ? *free_bytes - space : 0;
		}
		seq = info.seq + 1;
	}
	return seq;
}

void log_ring_switch(log_ring* dynamic)
{
	log_ring* old = log_current_ring;
	u32 free_bytes = static_cast<u32>(log_text_size(old));
	unsigned long flags;
	local_irq_save(flags);
	log_buf_len_wanted = 0;
	u64 seq = log_ring_copy_records(dynamic, old, log_ring_first_valid_seq(old), &free_bytes);
	__atomic_store_n(&log_current_ring, dynamic, __ATOMIC_RELEASE);
	local_irq_restore(flags);
	// What other CPUs stored in the old ring meanwhile.
	seq = log_ring_copy_records(dynamic, old, seq, &free_bytes);

	u64 old_next = log_ring_next_seq(old);
	if (old_next != seq)
		pr_err("printk: dropped %llu messages\n", static_cast<unsigned long long>(old_next - seq));
	pr_info("printk: log_buf_len: %u bytes\n", static_cast<u32>(log_text_size(dynamic)));
	pr_info("printk: early log buf free: %u(%u%%)\n", free_bytes,
		static_cast<u32>(static_cast<u64>(free_bytes) * 100 / log_text_size(old)));
}

} // namespace tarvo
