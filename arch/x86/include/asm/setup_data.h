// The boot loader's setup-data chain: records in physical memory, linked by
// physical addresses. The chain comes from outside the kernel: its length
// and record sizes are bounded so that a cyclic or corrupt chain cannot hang
// the boot or make it reserve nonsense.
#pragma once

#include <asm/bootparam.h>

namespace tarvo {

constexpr unsigned int SETUP_DATA_MAX_RECORDS = 256;
constexpr u32 SETUP_DATA_MAX_LEN = 1U << 24;

// The data of an indirect record.
struct setup_indirect {
	u32 type;
	u32 reserved;
	u64 len;
	u64 addr;
};

bool setup_data_read(u64 phys, setup_data* hdr);
bool setup_indirect_read(u64 phys, setup_indirect* ind);
// Calls visit for each record until it answers false; `what` names the
// caller in the warning about an unreadable record.
void setup_data_walk(bool (*visit)(u64 phys, const setup_data* hdr, void* arg), void* arg, const char* what);

void early_reserve_memory();
void e820__reserve_setup_data();
void e820__memblock_setup();
void* brk_extend(size_t size, size_t align);
void brk_seal();
// The initial RAM disk's physical place: the boot loader's, else the one
// the "initrd=" or "initrdmem=" parameter names (start,size); 0 for none.
u64 initrd_location();
u64 initrd_length();
// Keeps the RAM disk's pages from the boot allocator; after the early
// parameters, before the first boot allocation.
void initrd_reserve();

// The initial RAM disk in the direct mapping, for the code that unpacks
// it: both 0 when there is none, and again once it has been unpacked.
extern unsigned long initrd_start, initrd_end;
// Publishes the RAM disk where it lies, or copies it below the end of the
// direct mapping when it lies beyond; after the kernel page tables exist.
void initrd_place();

} // namespace tarvo
