// Memory-type range registers: the caching type of physical address
// ranges, read at boot, changed on every CPU at once, and shown and
// changed through /proc/mtrr.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

enum mtrr_type : u8 {
	MTRR_TYPE_UNCACHABLE = 0,
	MTRR_TYPE_WRCOMB = 1,
	MTRR_TYPE_WRTHROUGH = 4,
	MTRR_TYPE_WRPROT = 5,
	MTRR_TYPE_WRBACK = 6,
	MTRR_NUM_TYPES = 7,
};

constexpr unsigned int MTRR_MAX_VAR_RANGES = 256;
constexpr unsigned int MTRR_NUM_FIXED_RANGES = 88;

constexpr u32 MSR_MTRRcap = 0xfe;
constexpr u32 MSR_MTRRdefType = 0x2ff;
constexpr u32 MSR_MTRRfix64K_00000 = 0x250;
constexpr u32 MSR_MTRRfix16K_80000 = 0x258;
constexpr u32 MSR_MTRRfix16K_A0000 = 0x259;
constexpr u32 MSR_MTRRfix4K_C0000 = 0x268;
constexpr u32 MSR_K8_SYSCFG = 0xc0010010;
constexpr u32 MSR_K8_TOP_MEM2 = 0xc001001d;
constexpr u32 mtrr_base_msr(unsigned int reg) { return 0x200 + 2 * reg; }
constexpr u32 mtrr_mask_msr(unsigned int reg) { return 0x201 + 2 * reg; }

struct mtrr_var_range {
	u32 base_lo, base_hi, mask_lo, mask_hi;
};

struct mtrr_state_type {
	mtrr_var_range var_ranges[MTRR_MAX_VAR_RANGES];
	u8 fixed_ranges[MTRR_NUM_FIXED_RANGES];
	u8 enabled; // bit 0 fixed ranges, bit 1 MTRRs
	u8 have_fixed;
	u8 def_type;
};

// Register access; base and size in 4 KiB pages.
struct mtrr_range_ops {
	u32 var_regs;
	void (*set)(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type);
	void (*get)(unsigned int reg, unsigned long* base, unsigned long* size, mtrr_type* type);
	int (*get_free_region)(unsigned long base, unsigned long size, int replace_reg);
	int (*validate_add_page)(unsigned long base, unsigned long size, unsigned int type);
	int (*have_wrcomb)();
};

extern mtrr_state_type mtrr_state;
extern const mtrr_range_ops* mtrr_active_ops;
extern const mtrr_range_ops mtrr_generic_ops;
extern u32 mtrr_var_count;
extern u32 mtrr_phys_hi_reserved;
extern u32 mtrr_usage_count[MTRR_MAX_VAR_RANGES];
extern u64 mtrr_top_mem2;
extern bool mtrr_debug_on;

const char* mtrr_type_name(unsigned int type);
// Reads the boot CPU's registers into mtrr_state: true when MTRRs are on.
bool mtrr_read_boot_state();
// Before sleep: this CPU's fixed ranges into mtrr_state.
void mtrr_save_fixed_ranges();
// On a CPU being started: its variable ranges become the boot CPU's.
void mtrr_ap_copy_boot_state();
// The reserved high bits from the boot CPU's physical address width.
void mtrr_phys_hi_set(unsigned int phys_bits);
// Writes one variable range on this CPU (cache bracket held by the caller).
void mtrr_write_var_range(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type);
// Boot: find the registers and read their state.
void mtrr_boot_setup();

// Adding and removing ranges on every CPU, counted per register: the
// register's number, or a negative error.
int mtrr_add_page(unsigned long base, unsigned long size, unsigned int type, bool increment);
int mtrr_del_page(int reg, unsigned long base, unsigned long size);
int mtrr_add(unsigned long base, unsigned long size, unsigned int type, bool increment);
int mtrr_del(int reg, unsigned long base, unsigned long size);

// One command written to /proc/mtrr.
struct mtrr_command {
	bool disable;
	unsigned long reg;	 // disable=
	u64 base, size;		 // bytes
	unsigned int type;
};
// 0, or -EINVAL for a line of another shape.
int mtrr_parse_command(char* line, mtrr_command* cmd);

} // namespace tarvo
