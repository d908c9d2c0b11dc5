// The firmware memory map: typed physical ranges, kept sorted and without
// overlaps in three tables (working, kexec, firmware).
#pragma once

#include <asm/bootparam.h>
#include <tarvo/types.h>

namespace tarvo {

enum e820_type : u32 {
	E820_TYPE_RAM = 1,
	E820_TYPE_RESERVED = 2,
	E820_TYPE_ACPI = 3,
	E820_TYPE_NVS = 4,
	E820_TYPE_UNUSABLE = 5,
	E820_TYPE_PMEM = 7,
	E820_TYPE_PRAM = 12,
	E820_TYPE_RESERVED_KERN = 128,
	E820_TYPE_SOFT_RESERVED = 0xefffffff,
};

constexpr unsigned int E820_MAX_ENTRIES = E820_MAX_ENTRIES_ZEROPAGE + 3;

struct e820_entry {
	u64 addr;
	u64 size;
	e820_type type;
} __attribute__((packed));
static_assert(sizeof(e820_entry) == 20);

struct e820_table_t {
	u32 nr_entries;
	e820_entry entries[E820_MAX_ENTRIES];
} __attribute__((packed));

extern e820_table_t* e820_table;
extern e820_table_t* e820_table_kexec;
extern e820_table_t* e820_table_firmware;
extern bool e820_userdef;
extern unsigned long pci_mem_start;

void e820__range_add(u64 start, u64 size, e820_type type);
u64 e820__range_update(u64 start, u64 size, e820_type old_type, e820_type new_type);
u64 e820__range_update_table(e820_table_t* t, u64 start, u64 size, e820_type old_type, e820_type new_type);
u64 e820__range_remove(u64 start, u64 size, e820_type old_type, bool check_type);
int e820__table_normalize(e820_table_t* table);
void e820__print_table(const char* who);
bool e820__mapped_raw_any(u64 start, u64 end, e820_type type);
bool e820__mapped_any(u64 start, u64 end, e820_type type);
const e820_entry* e820__mapped_all(u64 start, u64 end, e820_type type);
int e820__get_entry_type(u64 start, u64 end);
unsigned long e820__end_of_ram_pfn();
unsigned long e820__end_of_low_ram_pfn();
const char* e820_type_name(e820_type type, char* buf, size_t size);

// Start-up steps.
const char* e820__memory_setup_default(const struct boot_params* bp);
void e820__memory_setup();
void e820__memory_setup_extended(const setup_data* sdata);
int e820_parse_mem(char* value);
int e820_parse_memmap(char* value);
void e820__finish_early_params();
// Whether the memory word at phys keeps what is written to it: the probe of
// RAM that a user map adds and the firmware did not report.
bool e820_ram_responds(u64 phys);
void e820__setup_pci_gap();
// Resets the three tables to empty (start-up and tests).
void e820_tables_reset();

} // namespace tarvo
