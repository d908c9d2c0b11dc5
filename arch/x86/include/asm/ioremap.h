// Device memory mapped into the kernel with a caching mode (the port
// accessors are in <asm/io.h>, which 16-bit code uses too).
#pragma once

#include <asm/pat.h>
#include <tarvo/compiler.h>

namespace tarvo {

// Memory-mapped device registers.
__always_inline u32 readl(const volatile void* addr) { return *static_cast<const volatile u32*>(addr); }
__always_inline void writel(u32 v, volatile void* addr) { *static_cast<volatile u32*>(addr) = v; }

// Maps device memory into the vmalloc window with a caching mode: UC-
// (ioremap), UC, WC, WT, WB (cache) or that of the given entry bits. The
// range is reserved for the mode until iounmap. NULL on failure.
[[nodiscard]] void* ioremap(phys_addr_t phys, unsigned long size);
[[nodiscard]] void* ioremap_uc(phys_addr_t phys, unsigned long size);
[[nodiscard]] void* ioremap_wc(phys_addr_t phys, unsigned long size);
[[nodiscard]] void* ioremap_wt(phys_addr_t phys, unsigned long size);
[[nodiscard]] void* ioremap_cache(phys_addr_t phys, unsigned long size);
[[nodiscard]] void* ioremap_encrypted(phys_addr_t phys, unsigned long size);
[[nodiscard]] void* ioremap_prot(phys_addr_t phys, unsigned long size, pteval_t prot);
void iounmap(volatile void* addr);

} // namespace tarvo
