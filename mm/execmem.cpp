// Executable memory: ranges per kind from the architecture (or a default
// over the vmalloc window), allocated through vmalloc.
#include <tarvo/bug.h>
#include <tarvo/execmem.h>
#include <tarvo/fmt_services.h>
#include <tarvo/gfp.h>
#include <tarvo/hardirq.h>
#include <tarvo/printk.h>
#include <tarvo/ratelimit.h>
#include <tarvo/seams/x86_mm.h>
#include <tarvo/vmalloc.h>

namespace tarvo {

namespace {

execmem_info default_info;
execmem_info* execmem_current;

constexpr pteval_t kernel_exec = 0x163; // present, writable, accessed, dirty, global
constexpr pteval_t kernel_data = __PAGE_KERNEL; // the same, not executable

} // namespace

void execmem_setup()
{
	execmem_info* info = execmem_arch_setup ? execmem_arch_setup() : nullptr;
	if (!info) {
		info = &default_info;
		info->ranges[EXECMEM_DEFAULT] = {VMALLOC_START, VMALLOC_END, 0, 0,
						 kernel_exec & __supported_pte_mask, 1, 0};
	}
	const execmem_range& r0 = info->ranges[EXECMEM_DEFAULT];
	if (!r0.alignment || !r0.start || !r0.end || !r0.protection) {
		pr_crit("Invalid parameters for execmem allocator, module loading will fail");
		return;
	}
	for (unsigned int t = EXECMEM_KPROBES; t < EXECMEM_TYPE_MAX; t++) {
		execmem_range& r = info->ranges[t];
		if (r.start)
			continue;
		r = r0;
		if (t == EXECMEM_MODULE_DATA)
			r.protection = kernel_data & __supported_pte_mask;
	}
	execmem_current = info;
}

void* execmem_allocate(execmem_type type, unsigned long size)
{
	if (!execmem_current || type >= EXECMEM_TYPE_MAX)
		return nullptr;
	const execmem_range& r = execmem_current->ranges[type];
	const void* caller = __builtin_return_address(0);
	constexpr gfp_t gfp = GFP_KERNEL | __GFP_NOWARN;
	void* p = vmalloc_range_alloc(size, r.alignment, r.start, r.end + 1, gfp, r.protection, VM_RESET_PERMS,
				      NUMA_NO_NODE, caller);
	if (!p && r.fallback_start)
		p = vmalloc_range_alloc(size, r.alignment, r.fallback_start, r.fallback_end + 1, gfp, r.protection,
					VM_RESET_PERMS, NUMA_NO_NODE, caller);
	if (!p) {
		static rate_limit_state rs = RATELIMIT_STATE_INIT(500, 10);
		if (___ratelimit(&rs, "__execmem_alloc"))
			pr_warn("execmem: unable to allocate memory\n");
	}
	return p;
}

void execmem_release(void* addr)
{
	WARN_ON_ONCE(in_hardirq() || in_nmi());
	vfree(addr);
}

} // namespace tarvo
