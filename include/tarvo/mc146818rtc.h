// MC146818-compatible CMOS clocks: the register map and the helpers that
// read and write the clock without tearing across its once-per-second
// update.
#pragma once

#include <tarvo/fmt_services.h>

namespace tarvo {

constexpr unsigned char RTC_SECONDS = 0;
constexpr unsigned char RTC_SECONDS_ALARM = 1;
constexpr unsigned char RTC_MINUTES = 2;
constexpr unsigned char RTC_MINUTES_ALARM = 3;
constexpr unsigned char RTC_HOURS = 4;
constexpr unsigned char RTC_HOURS_ALARM = 5;
constexpr unsigned char RTC_DAY_OF_WEEK = 6;
constexpr unsigned char RTC_DAY_OF_MONTH = 7;
constexpr unsigned char RTC_MONTH = 8;
constexpr unsigned char RTC_YEAR = 9;
constexpr unsigned char RTC_REG_A = 10;
constexpr unsigned char RTC_REG_B = 11;
constexpr unsigned char RTC_REG_C = 12;
constexpr unsigned char RTC_REG_D = 13;

constexpr unsigned char RTC_UIP = 0x80; // register A: update in progress
constexpr unsigned char RTC_DIV_RESET2 = 0x70;
constexpr unsigned char RTC_AMD_BANK_SELECT = 0x10;
constexpr unsigned char RTC_SET = 0x80; // register B: updates held
constexpr unsigned char RTC_PIE = 0x40;
constexpr unsigned char RTC_AIE = 0x20;
constexpr unsigned char RTC_UIE = 0x10;
constexpr unsigned char RTC_DM_BINARY = 0x04;
constexpr unsigned char RTC_24H = 0x02;
constexpr unsigned char RTC_IRQF = 0x80; // register C
constexpr unsigned char RTC_PF = 0x40;
constexpr unsigned char RTC_AF = 0x20;
constexpr unsigned char RTC_UF = 0x10;

// The CMOS index of the century, from the FADT (0 when none).
extern unsigned char mc146818_century_register;

// true when a consistent snapshot was taken within timeout ms; the
// callback (if any) reads the registers it wants while it is consistent.
bool mc146818_avoid_UIP(void (*callback)(unsigned char seconds, void* param), int timeout, void* param);
[[nodiscard]] bool mc146818_does_rtc_work();
// 0 or -ETIMEDOUT.
[[nodiscard]] int mc146818_get_time(rtc_time* time, int timeout);
// 0 or -EINVAL.
[[nodiscard]] int mc146818_set_time(const rtc_time* time);

// Calendar helpers of the clock library.
[[nodiscard]] int rtc_month_days(unsigned int month, unsigned int year);
[[nodiscard]] int rtc_year_days(unsigned int day, unsigned int month, unsigned int year);
void rtc_time64_to_tm(time64_t time, rtc_time* tm);
[[nodiscard]] time64_t rtc_tm_to_time64(const rtc_time* tm);
[[nodiscard]] int rtc_valid_tm(const rtc_time* tm);

} // namespace tarvo
