// The decisions of translation-cache management that need no hardware:
// which PCID slot a space gets, and what a flush request makes a CPU do.
#include <asm/tlbflush.h>
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/kstrtox.h>

namespace tarvo {

unsigned long tlb_single_page_flush_ceiling = 33;

slot_choice tlb_choose_slot(cpu_translation_state* s, u64 ctx_id, u64 next_gen, bool pcid, bool pti)
{
	if (!pcid)
		return { 0, true };
	if (s->others_stale) {
		WARN_ON_ONCE(!pti);
		for (u16 i = 0; i < TLB_NR_DYN_ASIDS; i++)
			if (i != s->loaded_slot)
				s->slots[i].ctx_id = 0;
		s->others_stale = false;
	}
	for (u16 i = 0; i < TLB_NR_DYN_ASIDS; i++)
		if (s->slots[i].ctx_id == ctx_id)
			return { i, s->slots[i].tlb_gen < next_gen };
	u16 slot = s->next_slot++;
	if (slot >= TLB_NR_DYN_ASIDS) {
		slot = 0;
		s->next_slot = 1;
	}
	return { slot, true };
}

u64 cr3_compose(u64 table_phys, u16 slot, bool pcid, bool noflush)
{
	if (!pcid)
		return table_phys;
	return table_phys | kernel_pcid(slot) | (noflush ? 1ULL << 63 : 0);
}

flush_kind tlb_flush_decide(u64 local_gen, u64 req_gen, bool whole, u64 mm_gen)
{
	if (req_gen && req_gen <= local_gen)
		return FLUSH_NONE;
	if (local_gen == mm_gen)
		return FLUSH_NONE;
	WARN_ON_ONCE(local_gen > mm_gen);
	WARN_ON_ONCE(req_gen > mm_gen);
	// Partial only when this request is the one next step: a missed one
	// between would leave its range stale.
	if (!whole && req_gen == local_gen + 1 && req_gen == mm_gen)
		return FLUSH_PARTIAL;
	return FLUSH_FULL;
}

long tlb_ceiling_store(const char* text, unsigned long count)
{
	char buf[32];
	unsigned long len = count < sizeof(buf) - 1 ? count : sizeof(buf) - 1;
	__builtin_memcpy(buf, text, len);
	buf[len] = '\0';
	long value;
	if (kstrtol(buf, 0, &value) || value < 0)
		return -EINVAL;
	tlb_single_page_flush_ceiling = static_cast<unsigned long>(value);
	return static_cast<long>(count);
}

} // namespace tarvo
