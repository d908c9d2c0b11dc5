// Executable memory for code loaded at run time (module sections, BPF
// programs): one address range per kind, chosen by the architecture.
#pragma once

#include <asm/pgtable.h>
#include <tarvo/types.h>

namespace tarvo {

enum execmem_type : unsigned int {
	EXECMEM_DEFAULT = 0, // also module text
	EXECMEM_KPROBES = 1,
	EXECMEM_FTRACE = 2,
	EXECMEM_BPF = 3,
	EXECMEM_MODULE_DATA = 4,
	EXECMEM_TYPE_MAX = 5,
};

struct execmem_range {
	unsigned long start, end; // inclusive end
	unsigned long fallback_start, fallback_end; // 0: no fallback
	pteval_t protection;
	unsigned int alignment;
	unsigned int flags; // bit 0: needs shadow memory (no effect here)
};

struct execmem_info {
	execmem_range ranges[EXECMEM_TYPE_MAX];
};

// The architecture's table comes from <tarvo/seams/x86_mm.h>.
void execmem_setup();
[[nodiscard]] void* execmem_allocate(execmem_type type, unsigned long size);
void execmem_release(void* addr);

} // namespace tarvo
