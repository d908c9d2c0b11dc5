// The PC's CMOS clock (MC146818-compatible, behind ports 0x70/0x71) and the
// I/O delay between slow port accesses.
#pragma once

#include <tarvo/spinlock.h>
#include <tarvo/time64.h>

namespace tarvo {

constexpr u16 RTC_PORT_INDEX = 0x70;
constexpr u16 RTC_PORT_DATA = 0x71;

// Held with interrupts off around every register sequence.
extern spinlock_t rtc_lock;

[[nodiscard]] u8 rtc_cmos_read(unsigned char reg);
void rtc_cmos_write(unsigned char value, unsigned char reg);

// 0: port 0x80, 1: port 0xed, 2: 2 µs wait, 3: none.
extern int io_delay_type;
extern bool io_delay_override;
void native_io_delay();
void io_delay_init();

// The platform's default wall-clock operations.
[[nodiscard]] int cmos_time_set(time64_t seconds);
void cmos_time_get(timespec64* ts);

} // namespace tarvo
