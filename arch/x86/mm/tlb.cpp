// Address-space switching and translation-cache flushes on this CPU and
// across CPUs. Cross-CPU requests go through the SMP call seam: while it is
// absent there is one CPU and requests run here.
#include <asm/cpufeature.h>
#include <asm/cpu_setup.h>
#include <asm/direct_map.h>
#include <asm/entry_cr3.h>
#include <asm/msr.h>
#include <asm/percpu.h>
#include <asm/pti.h>
#include <asm/special_insns.h>
#include <asm/tlbflush.h>
#include <tarvo/bug.h>
#include <tarvo/init.h>
#include <tarvo/irqflags.h>
#include <tarvo/jiffies.h>
#include <tarvo/page.h>
#include <tarvo/smp.h>
#include <tarvo/vm_area.h>

namespace tarvo {

namespace {

constexpr unsigned long CR3_NOFLUSH = 1UL << 63;
constexpr unsigned long CR3_PCID_MASK = 0xfff;
constexpr unsigned long X86_CR4_PGE = 1UL << 7;
constexpr unsigned long X86_CR4_PCE = 1UL << 8;
constexpr unsigned long X86_CR4_PCIDE = 1UL << 17;
constexpr u32 MSR_IA32_PRED_CMD = 0x49;
constexpr unsigned long TRIM_INTERVAL = 100; // ticks

// One flush request, filled by the initiator.
struct flush_request {
	mm_context* space; // none: kernel-wide
	unsigned long start, end;
	u64 new_gen;
	unsigned int initiator;
	unsigned int stride_shift;
	bool freed_tables;
	bool trim;
};

u64 next_ctx_id = 2; // 1 is the kernel's own

bool pcid_on() { return __read_cr4() & X86_CR4_PCIDE; }

bool pti_active() { return pti_enabled(); }

unsigned long build_cr3(const mm_context* ctx, u16 slot, bool noflush)
{
	return cr3_compose(__pa(ctx->pgd), slot, pcid_on(), noflush);
}

void invpcid(unsigned long type, unsigned long pcid, unsigned long addr)
{
	struct {
		u64 pcid, addr;
	} desc = { pcid, addr };
	asm volatile("invpcid %0, %1" : : "m"(desc), "r"(type) : "memory");
}

// Speculation barriers on a switch to another user space: none are
// configured until the mitigations choose some.
bool switch_mm_cond_ibpb, switch_mm_always_ibpb;

void speculation_switch(cpu_translation_state* s, mm_context* next)
{
	unsigned long word = reinterpret_cast<unsigned long>(next);
	if ((switch_mm_cond_ibpb && word != s->spec_owner_word) ||
	    (switch_mm_always_ibpb && (s->spec_owner_word & ~3UL) != word))
		native_write_msr(MSR_IA32_PRED_CMD, 1);
	s->spec_owner_word = word;
}

void load_slot(cpu_translation_state* s, mm_context* next, u16 slot, bool flush, u64 gen)
{
	if (flush) {
		s->slots[slot] = { next->ctx_id, gen };
		if (pti_active() && pcid_on())
			s->user_id_flush_bits |= static_cast<u16>(1U << kernel_pcid(slot));
	}
	write_cr3(build_cr3(next, slot, !flush));
}

void flush_range_here(const flush_request* r)
{
	for (unsigned long a = r->start; a < r->end; a += 1UL << r->stride_shift)
		tlb_drop_user_page(a);
}

} // namespace

DEFINE_PER_CPU(cpu_translation_state, cpu_tlbstate);
// The entry code reads and clears the pending user-identifier flushes by
// their offset, and tests features by number.
static_assert(__builtin_offsetof(cpu_translation_state, user_id_flush_bits) == 22);
static_assert(X86_FEATURE_PCID_NR == X86_FEATURE_PCID && X86_FEATURE_PTI_NR == X86_FEATURE_PTI);
static_assert(PTI_USER_PCID_BIT == 1 << PTI_USER_ID_BIT && CR3_ID_MASK == PTI_USER_PCID_BIT - 1);
// Read by other CPUs: true while a kernel thread borrows the last space.
DEFINE_PER_CPU(bool, cpu_tlbstate_lazy);
mm_context init_mm_context;

const cpu_translation_state* tlb_state_this_cpu() { return &this_cpu_var(cpu_tlbstate); }

void mm_context_init(mm_context* ctx, u64* pgd)
{
	*ctx = {};
	ctx->pgd = pgd;
	ctx->ctx_id = __atomic_fetch_add(&next_ctx_id, 1, __ATOMIC_RELAXED);
	ctx->tlb_gen = 1;
}

void space_switch_irqs_off(mm_context* prev, mm_context* next, task_struct* task)
{
	cpu_translation_state* s = &this_cpu_var(cpu_tlbstate);
	unsigned int cpu = smp_processor_id();
	bool was_lazy = this_cpu_var(cpu_tlbstate_lazy);
	this_cpu_var(cpu_tlbstate_lazy) = false;
	mm_context* loaded = s->loaded_space;
	u16 slot = s->loaded_slot;

	if (loaded == next) {
		if (next != &init_mm_context && !cpumask_test_cpu(cpu, &next->cpus)) {
			WARN_ON_ONCE(1);
			cpumask_set_cpu(cpu, &next->cpus);
		}
		if (!was_lazy)
			return;
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		u64 gen = __atomic_load_n(&next->tlb_gen, __ATOMIC_ACQUIRE);
		if (s->slots[slot].tlb_gen == gen)
			return;
		load_slot(s, next, slot, true, gen);
		return;
	}

	if (task)
		speculation_switch(s, next);
	s->loaded_space = TLB_SWITCHING;
	if (loaded && loaded != TLB_SWITCHING && loaded != &init_mm_context)
		cpumask_clear_cpu(cpu, &loaded->cpus);
	if (next != &init_mm_context)
		cpumask_set_cpu(cpu, &next->cpus);
	u64 gen = __atomic_load_n(&next->tlb_gen, __ATOMIC_ACQUIRE);
	slot_choice c = tlb_choose_slot(s, next->ctx_id, gen, pcid_on(), pti_active());
	load_slot(s, next, c.slot, c.flush, gen);
	s->loaded_space = next;
	s->loaded_slot = c.slot;
	cr4_update_irqsoff(next->rdpmc_allowed ? X86_CR4_PCE : 0, next->rdpmc_allowed ? 0 : X86_CR4_PCE);
}

void space_switch(mm_context* prev, mm_context* next, task_struct* task)
{
	unsigned long flags;
	local_irq_save(flags);
	space_switch_irqs_off(nullptr, next, task);
	local_irq_restore(flags);
}

void lazy_borrow_begin()
{
	if (this_cpu_var(cpu_tlbstate).loaded_space != &init_mm_context)
		this_cpu_var(cpu_tlbstate_lazy) = true;
}

void leave_mm()
{
	if (this_cpu_var(cpu_tlbstate).loaded_space == &init_mm_context)
		return;
	WARN_ON(!this_cpu_var(cpu_tlbstate_lazy));
	space_switch_irqs_off(nullptr, &init_mm_context, nullptr);
}

bool nmi_user_read_safe(const mm_context* current_space)
{
	return this_cpu_var(cpu_tlbstate).loaded_space == current_space;
}

void translation_state_reset()
{
	cpu_translation_state* s = &this_cpu_var(cpu_tlbstate);
	mm_context* space = s->loaded_space ? s->loaded_space : &init_mm_context;
	unsigned long cr3 = __read_cr3();
	WARN_ON((cr3 & ~(CR3_PCID_MASK | (3UL << 61))) != __pa(space->pgd));
	WARN_ON(cr3 & (CR3_PCID_MASK | (3UL << 61)));
	WARN_ON(boot_cpu_has(X86_FEATURE_PCID) && !pcid_on());
	write_cr3(build_cr3(space, 0, false));
	s->loaded_space = space;
	s->spec_owner_word = 1;
	s->loaded_slot = 0;
	s->next_slot = 1;
	s->slots[0] = { space->ctx_id, __atomic_load_n(&init_mm_context.tlb_gen, __ATOMIC_ACQUIRE) };
	for (unsigned int i = 1; i < TLB_NR_DYN_ASIDS; i++)
		s->slots[i].ctx_id = 0;
}

// --- Local primitives --------------------------------------------------------

void tlb_drop_user_page(unsigned long addr)
{
	asm volatile("invlpg (%0)" : : "r"(addr) : "memory");
	if (!pti_active())
		return;
	cpu_translation_state* s = &this_cpu_var(cpu_tlbstate);
	if (pcid_on() && boot_cpu_has(X86_FEATURE_INVPCID))
		invpcid(0, user_pcid(s->loaded_slot), addr);
	else
		s->user_id_flush_bits |= static_cast<u16>(1U << kernel_pcid(s->loaded_slot));
}

void tlb_drop_kernel_page(unsigned long addr)
{
	tlb_drop_user_page(addr);
	if (pti_active())
		this_cpu_var(cpu_tlbstate).others_stale = true;
}

void tlb_drop_local()
{
	cpu_translation_state* s = &this_cpu_var(cpu_tlbstate);
	if (pti_active())
		s->user_id_flush_bits |= static_cast<u16>(1U << kernel_pcid(s->loaded_slot));
	write_cr3(__read_cr3() & ~CR3_NOFLUSH);
}

void __flush_tlb_all()
{
	if (boot_cpu_has(X86_FEATURE_INVPCID)) {
		invpcid(2, 0, 0); // every identifier, global entries too
		return;
	}
	unsigned long cr4 = __read_cr4();
	if (!(cr4 & X86_CR4_PGE)) {
		tlb_drop_local();
		return;
	}
	unsigned long flags;
	local_irq_save(flags);
	__write_cr4(cr4 ^ X86_CR4_PGE);
	__write_cr4(cr4);
	local_irq_restore(flags);
}

void flush_tlb_kernel_page(unsigned long va) { tlb_drop_kernel_page(va); }

// --- Requests ---------------------------------------------------------------

namespace {

void tlb_flush_handler(void* info)
{
	const flush_request* r = static_cast<const flush_request*>(info);
	cpu_translation_state* s = &this_cpu_var(cpu_tlbstate);
	mm_context* loaded = s->loaded_space;
	if (r->space && r->space != loaded)
		return;
	if (loaded == &init_mm_context)
		return;
	if (this_cpu_var(cpu_tlbstate_lazy)) {
		space_switch_irqs_off(nullptr, &init_mm_context, nullptr);
		return;
	}
	tlb_slot* slot = &s->slots[s->loaded_slot];
	u64 mm_gen = __atomic_load_n(&loaded->tlb_gen, __ATOMIC_ACQUIRE);
	switch (tlb_flush_decide(slot->tlb_gen, r->new_gen, r->end == TLB_FLUSH_ALL, mm_gen)) {
	case FLUSH_NONE:
		return;
	case FLUSH_PARTIAL:
		flush_range_here(r);
		break;
	case FLUSH_FULL:
		tlb_drop_local();
		break;
	}
	slot->tlb_gen = mm_gen;
}

static bool space_loaded_on(int cpu, void* info)
{
	mm_context* loaded = per_cpu(cpu_tlbstate, static_cast<unsigned int>(cpu)).loaded_space;
	return loaded == info || loaded == TLB_SWITCHING;
}

static void space_leave_here(void* info)
{
	if (this_cpu_var(cpu_tlbstate).loaded_space == info)
		space_switch_irqs_off(nullptr, &init_mm_context, nullptr);
}

// Whether CPU c must take a request now; lazy CPUs catch up when they
// switch, unless page tables are being freed under them.
bool flush_wanted(unsigned int cpu, const flush_request* r)
{
	if (!r->freed_tables && per_cpu(cpu_tlbstate_lazy, cpu))
		return false;
	mm_context* loaded = per_cpu(cpu_tlbstate, cpu).loaded_space;
	return !r->space || loaded == TLB_SWITCHING || loaded == r->space || r->trim;
}

bool flush_wanted_cond(int cpu, void* info)
{
	return flush_wanted(static_cast<unsigned int>(cpu), static_cast<const flush_request*>(info));
}

// Every CPU of the set (the caller included) runs fn with interrupts off;
// the caller returns once all have.
void run_on_cpus(const cpumask* cpus, void (*fn)(void*), flush_request* r, bool filter)
{
	on_each_cpu_cond_mask(filter ? flush_wanted_cond : nullptr, fn, r, true, cpus);
}

void flush_all_here(void*) { __flush_tlb_all(); }

void flush_kernel_range_here(void* info)
{
	const flush_request* r = static_cast<const flush_request*>(info);
	for (unsigned long a = r->start; a < r->end; a += PAGE_SIZE)
		tlb_drop_kernel_page(a);
}

} // namespace

void tlb_leave_space_everywhere(mm_context* ctx)
{
	on_each_cpu_cond_mask(space_loaded_on, space_leave_here, ctx, true, cpu_online_mask);
}

void tlb_flush_space_range(mm_context* ctx, unsigned long start, unsigned long end, unsigned int stride_shift,
			   bool freed_tables)
{
	if (end != TLB_FLUSH_ALL && ((end - start) >> stride_shift) > tlb_single_page_flush_ceiling) {
		start = 0;
		end = TLB_FLUSH_ALL;
	}
	flush_request r = {};
	r.space = ctx;
	r.start = start;
	r.end = end;
	r.stride_shift = stride_shift;
	r.freed_tables = freed_tables;
	r.new_gen = __atomic_add_fetch(&ctx->tlb_gen, 1, __ATOMIC_ACQ_REL);
	r.initiator = smp_processor_id();
	cpumask others;
	cpumask_copy(&others, &ctx->cpus);
	cpumask_clear_cpu(r.initiator, &others);
	if (!cpumask_empty(&others)) {
		if (time_after(jiffies, ctx->next_trim_cpumask)) {
			ctx->next_trim_cpumask = jiffies + TRIM_INTERVAL;
			r.trim = true;
		}
		run_on_cpus(&ctx->cpus, tlb_flush_handler, &r, true);
	} else if (this_cpu_var(cpu_tlbstate).loaded_space == ctx) {
		unsigned long flags;
		local_irq_save(flags);
		tlb_flush_handler(&r);
		local_irq_restore(flags);
	}
}

void flush_tlb_mm_range(mm_struct* mm, unsigned long start, unsigned long end, unsigned int stride_shift,
			bool freed_tables)
{
	if (mm->context.ctx_id) // a space never given a context was never loaded
		tlb_flush_space_range(&mm->context, start, end, stride_shift, freed_tables);
}

void tlb_flush_kernel_span(unsigned long start, unsigned long end)
{
	if (end == TLB_FLUSH_ALL || end - start > tlb_single_page_flush_ceiling * PAGE_SIZE) {
		tlb_flush_everywhere();
		return;
	}
	flush_request r = {};
	r.start = start;
	r.end = end;
	run_on_cpus(cpu_online_mask, flush_kernel_range_here, &r, false);
}

void tlb_flush_everywhere()
{
	flush_request r = {};
	run_on_cpus(cpu_online_mask, flush_all_here, &r, false);
}

void tlb_deferred_flush(tlb_deferred_batch* batch)
{
	flush_request r = {};
	r.end = TLB_FLUSH_ALL;
	r.initiator = smp_processor_id();
	run_on_cpus(&batch->cpus, tlb_flush_handler, &r, false);
	cpumask_clear(&batch->cpus);
}

namespace {

int tlb_init()
{
	init_mm_context.pgd = init_top_pgt;
	init_mm_context.ctx_id = 1;
	init_mm_context.tlb_gen = 1;
	// Identifiers only pay with global kernel pages, which stay cached
	// across switches without them.
	if (boot_cpu_has(X86_FEATURE_PCID) && boot_cpu_has(X86_FEATURE_PGE))
		cr4_bits_set(X86_CR4_PCIDE);
	translation_state_reset();
	return 0;
}
early_initcall(tlb_init);

} // namespace

} // namespace tarvo
