// The slots of the early temporary mappings: which are taken, for what
// size, and the map, unmap and copy calls on them. The entries themselves
// go through early_fixmap_set until the regular fixed-slot mapper takes
// over.
//
// Start-up runs on the boot CPU alone, so the slot records take no lock.
#include <asm/direct_map.h>
#include <asm/early_ioremap.h>
#include <tarvo/bug.h>
#include <tarvo/init.h>
#include <tarvo/printk.h>
#include <tarvo/string.h>

namespace tarvo {

bool early_ioremap_debug;

namespace {

bool after_paging;
// Per slot: the caller-visible address (NULL: free), the requested size
// and the slot's first address.
void* prev_map[FIX_BTMAPS_SLOTS];
unsigned long prev_size[FIX_BTMAPS_SLOTS];
unsigned long slot_virt[FIX_BTMAPS_SLOTS];

constexpr unsigned long FIX_BTMAP_START = 0xffffffffff400000UL;

// Fixed slot of page `page` of early slot `slot`: downwards from the top.
unsigned int slot_index(unsigned int slot, unsigned long page) { return FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * slot - page; }

void set_entry(unsigned int index, u64 phys, pteval_t prot)
{
	if (after_paging)
		kernel_map_fixed_slot(index, phys, prot);
	else
		early_fixmap_set(index, phys, prot);
}

int early_ioremap_debug_param(char*)
{
	early_ioremap_debug = true;
	return 0;
}
early_param("early_ioremap_debug", early_ioremap_debug_param);

int early_ioremap_leak_check()
{
	unsigned int count = early_ioremap_slots_in_use();
	if (count)
		pr_warn("Debug warning: early ioremap leak of %d areas detected.\n"
		        "please boot with early_ioremap_debug and report the dmesg.\n",
		        count);
	return 0;
}
late_initcall(early_ioremap_leak_check);

} // namespace

void early_ioremap_slots_init()
{
	for (unsigned int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		WARN_ON(prev_map[i]);
		slot_virt[i] = FIX_BTMAP_START + i * EARLY_IOREMAP_CHUNK;
	}
}

void early_ioremap_after_paging() { after_paging = true; }

unsigned int early_ioremap_slots_in_use()
{
	unsigned int count = 0;
	for (void* p : prev_map)
		count += p != nullptr;
	return count;
}

void* __early_ioremap(u64 phys, unsigned long size, pteval_t prot)
{
	int slot = -1;
	for (unsigned int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		if (!prev_map[i]) {
			slot = static_cast<int>(i);
			break;
		}
	}
	if (WARN(slot < 0, "%s(%pa, %08lx) not found slot\n", __func__, &phys, size))
		return nullptr;

	u64 last = phys + size - 1;
	if (WARN_ON(!size || last < phys))
		return nullptr;

	prev_size[slot] = size;
	unsigned long offset = phys & (PAGE_SIZE - 1);
	u64 base = phys & ~static_cast<u64>(PAGE_SIZE - 1);
	u64 mapped = ((last & ~static_cast<u64>(PAGE_SIZE - 1)) - base) + PAGE_SIZE;
	unsigned long pages = mapped >> PAGE_SHIFT;
	if (WARN_ON(pages > NR_FIX_BTMAPS))
		return nullptr;

	for (unsigned long page = 0; page < pages; page++)
		set_entry(slot_index(static_cast<unsigned int>(slot), page), base + page * PAGE_SIZE, prot);

	if (early_ioremap_debug)
		WARN(1, "%s(%pa, %08lx) [%d] => %08lx + %08lx\n", __func__, &base, static_cast<unsigned long>(mapped), slot,
		     offset, slot_virt[slot]);

	prev_map[slot] = reinterpret_cast<void*>(slot_virt[slot] + offset);
	return prev_map[slot];
}

void* early_ioremap_io(u64 phys, unsigned long size) { return __early_ioremap(phys, size, __PAGE_KERNEL_IO); }

void* early_memremap(u64 phys, unsigned long size) { return __early_ioremap(phys, size, __PAGE_KERNEL); }

void* early_memremap_readonly(u64 phys, unsigned long size)
{
	return __early_ioremap(phys, size, __PAGE_KERNEL_RO & __default_kernel_pte_mask);
}

void* early_memremap_with_prot(u64 phys, unsigned long size, pteval_t prot)
{
	return __early_ioremap(phys, size, prot);
}

void early_iounmap(void* addr, unsigned long size)
{
	int slot = -1;
	for (unsigned int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		if (prev_map[i] == addr) {
			slot = static_cast<int>(i);
			break;
		}
	}
	if (WARN(slot < 0, "%s(%p, %08lx) not found slot\n", __func__, addr, size))
		return;
	if (WARN(prev_size[slot] != size, "%s(%p, %08lx) [%d] size not consistent %08lx\n", __func__, addr, size, slot,
	         prev_size[slot]))
		return;
	if (early_ioremap_debug)
		WARN(1, "%s(%p, %08lx) [%d]\n", __func__, addr, size, slot);

	unsigned long virt = reinterpret_cast<unsigned long>(addr);
	if (WARN_ON(virt < FIX_BTMAP_START))
		return;
	unsigned long offset = virt & (PAGE_SIZE - 1);
	unsigned long pages = (offset + size + PAGE_SIZE - 1) >> PAGE_SHIFT;
	for (unsigned long page = 0; page < pages; page++)
		set_entry(slot_index(static_cast<unsigned int>(slot), page), 0, 0);
	prev_map[slot] = nullptr;
}

void early_mem_unmap(void* addr, unsigned long size) { early_iounmap(addr, size); }

void early_mem_copy(void* dest, u64 src, unsigned long size)
{
	char* out = static_cast<char*>(dest);
	while (size) {
		unsigned long chunk = early_mem_copy_chunk(src, size);
		void* p = early_memremap(src, chunk);
		if (!p)
			return;
		memcpy(out, p, chunk);
		early_mem_unmap(p, chunk);
		out += chunk;
		src += chunk;
		size -= chunk;
	}
}

} // namespace tarvo
