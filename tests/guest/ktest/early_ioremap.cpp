// Early temporary mappings on the running kernel: a kernel buffer read back
// through a slot by its physical address, a copy spanning several chunks,
// and all slots free afterwards.
#include <asm/early_ioremap.h>
#include <tarvo/page.h>
#include <tarvo/string.h>

#include "ktest.h"

namespace {

using namespace tarvo;

// Spans a chunk boundary when copied from an unaligned start.
alignas(4096) u8 source[0x42000];
u8 copy[0x41000];

} // namespace

KTEST(early_ioremap)
{
	for (unsigned long i = 0; i < sizeof(source); i++)
		source[i] = static_cast<u8>(i * 7 + (i >> 12));
	u64 pa = __pa(source);

	const u8* p = static_cast<const u8*>(early_memremap_readonly(pa + 0x10, 0x2000));
	KEXPECT(p);
	if (p) {
		KEXPECT(reinterpret_cast<unsigned long>(p) == 0xffffffffff400010UL);
		KEXPECT(!memcmp(p, source + 0x10, 0x2000));
		early_mem_unmap(const_cast<u8*>(p), 0x2000);
	}

	early_mem_copy(copy, pa + 0x123, sizeof(copy));
	KEXPECT(!memcmp(copy, source + 0x123, sizeof(copy)));
	KEXPECT(early_ioremap_slots_in_use() == 0);
}
