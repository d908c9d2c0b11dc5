// Translation caches: which address space each CPU has loaded, the six
// PCID slots that keep recently used spaces' translations, the generation
// numbers that say how far behind a CPU is, and local and cross-CPU
// flushes.
#pragma once

#include <tarvo/cpumask.h>
#include <tarvo/types.h>

namespace tarvo {

struct mm_struct;
struct task_struct;

// The architecture's part of an address space.
struct mm_context {
	u64* pgd;		       // top-level table loaded for it
	u64 ctx_id;		       // never reused
	u64 tlb_gen;		       // atomic; advanced before each flush request
	unsigned long next_trim_cpumask; // tick of the next CPU-set trim
	bool rdpmc_allowed;	       // user-mode performance-counter reads
	cpumask cpus;		       // CPUs that may hold its translations
};
extern mm_context init_mm_context; // the kernel's own space
void mm_context_init(mm_context* ctx, u64* pgd);

constexpr unsigned int TLB_NR_DYN_ASIDS = 6;
constexpr u16 PTI_USER_PCID_BIT = 0x800;
constexpr unsigned long TLB_FLUSH_ALL = ~0UL;

struct tlb_slot {
	u64 ctx_id; // 0: free
	u64 tlb_gen;
};

// One per CPU, touched only by its CPU with interrupts off.
struct cpu_translation_state {
	mm_context* loaded_space; // TLB_SWITCHING while the base register changes
	unsigned long spec_owner_word;
	u16 loaded_slot;
	u16 next_slot;
	bool others_stale;
	u16 user_id_flush_bits;
	tlb_slot slots[TLB_NR_DYN_ASIDS];
};
inline mm_context* const TLB_SWITCHING = reinterpret_cast<mm_context*>(1);

// The slot for a space being switched in, and whether its translations
// must be dropped. Without PCID there is only slot 0, always flushed.
struct slot_choice {
	u16 slot;
	bool flush;
};
slot_choice tlb_choose_slot(cpu_translation_state* s, u64 ctx_id, u64 next_gen, bool pcid, bool pti);

// The page-table base register for a top-level table loaded in a slot:
// with identifiers, the slot's kernel identifier (slot + 1) and, to keep its
// cached translations, bit 63. Under isolation the user table runs under
// the slot's user identifier.
u64 cr3_compose(u64 table_phys, u16 slot, bool pcid, bool noflush);
inline u16 kernel_pcid(u16 slot) { return static_cast<u16>(slot + 1); }
inline u16 user_pcid(u16 slot) { return static_cast<u16>(kernel_pcid(slot) | PTI_USER_PCID_BIT); }

// What a flush request makes a CPU do, given its slot's generation, the
// request's (0: none), whether the request covers everything, and the
// space's current generation.
enum flush_kind { FLUSH_NONE, FLUSH_PARTIAL, FLUSH_FULL };
flush_kind tlb_flush_decide(u64 local_gen, u64 req_gen, bool whole, u64 mm_gen);

// The ceiling of single-page flushes, and its debug-file write: a number
// in any base; -EINVAL for negative or unparsable text.
extern unsigned long tlb_single_page_flush_ceiling;
long tlb_ceiling_store(const char* text, unsigned long count);

// Switching.
void space_switch_irqs_off(mm_context* prev, mm_context* next, task_struct* task);
void space_switch(mm_context* prev, mm_context* next, task_struct* task);
void lazy_borrow_begin();
void leave_mm();
void translation_state_reset();
bool nmi_user_read_safe(const mm_context* current_space);
const cpu_translation_state* tlb_state_this_cpu();

// Flushes.
void tlb_flush_space_range(mm_context* ctx, unsigned long start, unsigned long end, unsigned int stride_shift,
			   bool freed_tables);
// A user address space's range, through its context.
void flush_tlb_mm_range(mm_struct* mm, unsigned long start, unsigned long end, unsigned int stride_shift,
			bool freed_tables);
void tlb_flush_kernel_span(unsigned long start, unsigned long end);
void tlb_flush_everywhere();
// Every CPU that still translates through `ctx` (a kernel thread borrowing
// it) moves to the kernel's tables: the space's tables are about to go.
void tlb_leave_space_everywhere(mm_context* ctx);
void tlb_drop_kernel_page(unsigned long addr);
void tlb_drop_user_page(unsigned long addr);
void tlb_drop_local();
void __flush_tlb_all();

struct tlb_deferred_batch {
	cpumask cpus;
};
void tlb_deferred_flush(tlb_deferred_batch* batch);

} // namespace tarvo
