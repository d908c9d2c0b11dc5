// The MultiProcessor Specification tables: the floating pointer ("_MP_")
// found by scanning low memory, and the configuration table ("PCMP") with
// its processor, bus, IO-APIC and interrupt entries, or one of the
// built-in default configurations.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct [[gnu::packed]] mpf_intel {
	char signature[4]; // "_MP_"
	u32 physptr;
	u8 length;         // in 16-byte units: 1
	u8 specification;  // 1 or 4
	u8 checksum;
	u8 feature1;       // default configuration type, 0: a table exists
	u8 feature2;
	u8 feature3, feature4, feature5;
};
static_assert(sizeof(mpf_intel) == 16);

struct [[gnu::packed]] mpc_table {
	char signature[4]; // "PCMP"
	u16 length;
	u8 spec;
	u8 checksum;
	char oem[8];
	char productid[12];
	u32 oemptr;
	u16 oemsize;
	u16 oemcount;
	u32 lapic;
	u32 reserved;
};
static_assert(sizeof(mpc_table) == 44);

enum mp_entry_type : u8 { MP_PROCESSOR = 0, MP_BUS = 1, MP_IOAPIC = 2, MP_ENTRY_INTSRC = 3, MP_ENTRY_LINTSRC = 4 };

struct [[gnu::packed]] mpc_cpu {
	u8 type;
	u8 apicid;
	u8 apicver;
	u8 cpuflag; // bit 0 enabled, bit 1 boot processor
	u32 cpufeature;
	u32 featureflag;
	u32 reserved[2];
};
static_assert(sizeof(mpc_cpu) == 20);
constexpr u8 CPU_ENABLED = 1, CPU_BOOTPROCESSOR = 2;

struct [[gnu::packed]] mpc_bus {
	u8 type;
	u8 busid;
	char bustype[6];
};

struct [[gnu::packed]] mpc_ioapic {
	u8 type;
	u8 apicid;
	u8 apicver;
	u8 flags; // bit 0 usable
	u32 apicaddr;
};

struct [[gnu::packed]] mpc_intsrc {
	u8 type;
	u8 irqtype;
	u16 irqflag;
	u8 srcbus;
	u8 srcbusirq;
	u8 dstapic;
	u8 dstirq;
};

extern bool mp_found;
extern u64 mp_fptr_phys;
extern unsigned int mp_processor_count;

u8 mp_checksum(const void* bytes, size_t len);
// A valid floating pointer at p (signature, length 1, checksum, revision 1 or 4).
bool mpf_valid(const mpf_intel* p);
// Checks the configuration table; 0 or -EINVAL (with the messages).
int mp_table_check(const mpc_table* mpc);
// Registers what the table describes: early only the local APIC address.
// 0, or -EINVAL for an unknown entry type or an entry past the table's end.
int mp_table_walk(const mpc_table* mpc, bool early);
// The default wiring of configuration type `type` (interrupt entries, and
// for a whole default configuration the processors and buses as well).
void mp_default_irqs(int type);
void mp_default_config(int type);

void mp_find_config();
void mp_get_config(bool early);

void mp_state_reset();

} // namespace tarvo
