// The log's start-up step: the larger ring from the early allocator.
#include <tarvo/cpumask.h>
#include <tarvo/memblock.h>

#include "log_buffer.h"

namespace tarvo {

void log_buffer_setup(bool early)
{
	if (!early)
		log_percpu_ready = true;
	if (log_current_ring != log_static_ring())
		return;
	if (!early && !log_buf_len_wanted)
		log_buf_len_for_cpus(num_possible_cpus());
	u64 size = log_buf_len_wanted;
	if (!size)
		return;

	u64 count = size / 32;
	if (!count) {
		pr_err("printk: new_log_buf_len: %lu too small\n", static_cast<unsigned long>(size));
		return;
	}
	u32 text_order = static_cast<u32>(__builtin_ctzll(size));
	u32 desc_order = static_cast<u32>(__builtin_ctzll(count));
	char* text = static_cast<char*>(memblock_alloc(size, 8));
	if (!text) {
		pr_err("printk: log_buf_len: %lu text bytes not available\n", static_cast<unsigned long>(size));
		return;
	}
	size_t desc_bytes = count * sizeof(log_desc);
	auto* descs = static_cast<log_desc*>(memblock_alloc(desc_bytes, 8));
	if (!descs) {
		pr_err("printk: log_buf_len: %zu desc bytes not available\n", desc_bytes);
		memblock_release_virt(text, size);
		return;
	}
	size_t info_bytes = count * sizeof(log_record_info);
	auto* infos = static_cast<log_record_info*>(memblock_alloc(info_bytes, 8));
	if (!infos) {
		pr_err("printk: log_buf_len: %zu info bytes not available\n", info_bytes);
		memblock_release_virt(descs, desc_bytes);
		memblock_release_virt(text, size);
		return;
	}
	static log_ring dynamic_ring;
	log_ring_init(&dynamic_ring, text, text_order, descs, desc_order, infos);
	log_ring_switch(&dynamic_ring);
}

} // namespace tarvo
