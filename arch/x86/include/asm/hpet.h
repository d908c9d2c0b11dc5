// The High Precision Event Timer: a memory-mapped block with one up-counter
// and several comparator channels; the clock source "hpet", the global
// tick device in legacy-replacement mode, and the CMOS clock's interrupt
// emulation.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

// Registers (offsets in the 1 KiB block).
constexpr unsigned int HPET_ID = 0x000;
constexpr unsigned int HPET_PERIOD = 0x004;
constexpr unsigned int HPET_CFG = 0x010;
constexpr unsigned int HPET_STATUS = 0x020;
constexpr unsigned int HPET_COUNTER = 0x0f0;
[[nodiscard]] constexpr unsigned int HPET_Tn_CFG(unsigned int n) { return 0x100 + 0x20 * n; }
[[nodiscard]] constexpr unsigned int HPET_Tn_CMP(unsigned int n) { return 0x108 + 0x20 * n; }
[[nodiscard]] constexpr unsigned int HPET_Tn_ROUTE(unsigned int n) { return 0x110 + 0x20 * n; }

constexpr u32 HPET_ID_NUMBER = 0x00001f00; // last channel number
constexpr unsigned int HPET_ID_NUMBER_SHIFT = 8;
constexpr u32 HPET_ID_LEGSUP = 0x00008000;
constexpr u32 HPET_CFG_ENABLE = 0x001;
constexpr u32 HPET_CFG_LEGACY = 0x002;
constexpr u32 HPET_TN_LEVEL = 0x0002;
constexpr u32 HPET_TN_ENABLE = 0x0004;
constexpr u32 HPET_TN_PERIODIC = 0x0008;
constexpr u32 HPET_TN_PERIODIC_CAP = 0x0010;
constexpr u32 HPET_TN_64BIT_CAP = 0x0020;
constexpr u32 HPET_TN_SETVAL = 0x0040;
constexpr u32 HPET_TN_32BIT = 0x0100;
constexpr u32 HPET_TN_ROUTE = 0x3e00;
constexpr unsigned int HPET_TN_ROUTE_SHIFT = 9;
constexpr u32 HPET_TN_FSB = 0x4000;
constexpr u32 HPET_TN_FSB_CAP = 0x8000;

// From the ACPI HPET table (0 when none) and the boot parameters.
extern unsigned long hpet_phys_address;
extern u8 hpet_block_id;
extern bool hpet_forced;	// "hpet=force"
extern bool hpet_boot_disabled; // "hpet=disable", "nohpet"
extern bool hpet_msi_disabled;
extern unsigned long hpet_period_fs; // femtoseconds per count
extern unsigned long hpet_rate_hz;

[[nodiscard]] int is_hpet_enabled();
[[nodiscard]] bool hpet_capable();
// 1 when the HPET became the global tick device.
int hpet_setup();
int hpet_late_setup();
void hpet_restore_boot_config();
[[nodiscard]] u32 hpet_readl(unsigned int off);
void hpet_writel(u32 value, unsigned int off);

// The CMOS clock's interrupt emulation on channel 1.
using hpet_rtc_irq_handler = void (*)(int interrupt);
int hpet_register_irq_handler(hpet_rtc_irq_handler handler);
void hpet_unregister_irq_handler(hpet_rtc_irq_handler handler);
int hpet_set_alarm_time(unsigned char hrs, unsigned char min, unsigned char sec);
int hpet_set_periodic_freq(unsigned long freq);
int hpet_rtc_dropped_irq();
int hpet_rtc_timer_init();
int hpet_set_rtc_irq_bit(unsigned long bit_mask);
int hpet_mask_rtc_irq_bit(unsigned long bit_mask);

} // namespace tarvo
