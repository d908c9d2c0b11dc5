// LOCAL SCAFFOLD, NOT COMMITTED: stands in for the time base until it is merged.
#include <asm/io.h>
#include <tarvo/clockchips.h>
#include <tarvo/timer.h>
#include <tarvo/types.h>
namespace tarvo {
__attribute__((weak)) clockevent_device* global_clock_event;
__attribute__((weak)) unsigned long hpet_phys_address;
__attribute__((weak)) u8 hpet_block_id;
__attribute__((weak)) bool hpet_forced;
__attribute__((weak)) u32 pmtmr_ioport;
__attribute__((weak)) unsigned int tsc_khz;
__attribute__((weak)) int hpet_setup() { return 0; }
__attribute__((weak)) bool pit_timer_init() { return false; }
__attribute__((weak)) void tsc_start() {}
__attribute__((weak)) u32 acpi_pm_read_early() { return 0; }
__attribute__((weak)) void clockevents_config_and_register(clockevent_device*, u32, unsigned long, unsigned long) {}
__attribute__((weak)) void delay_spin_ns(u64 ns) { for (u64 i = 0; i < ns / 1000 + 1; i++) outb(0, 0x80); }
__attribute__((weak)) void init_timer_key(timer_list*, timer_func_t, unsigned int, const char*, void*) {}
__attribute__((weak)) void add_timer_on(timer_list*, int) {}
__attribute__((weak)) int mod_timer(timer_list*, unsigned long) { return 0; }
__attribute__((weak)) int timer_delete(timer_list*) { return 0; }
}
