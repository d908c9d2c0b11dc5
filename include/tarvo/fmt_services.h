// What the %p extensions of the formatter read from other subsystems.
//
// The records below belong to the subsystems named beside them. Services
// that exist are reached through their headers; those that do not exist
// yet through their seams (weak references): a form whose service is
// absent prints as plain %p.
#pragma once

#include <tarvo/gfp_types.h>
#include <tarvo/hardirq.h>
#include <tarvo/random.h>
#include <tarvo/seams/block.h>
#include <tarvo/seams/clk.h>
#include <tarvo/cred.h>
#include <tarvo/seams/device.h>
#include <tarvo/seams/module.h>
#include <tarvo/seams/uaccess.h>
#include <tarvo/seams/vfs.h>
#include <tarvo/time64.h>
#include <tarvo/usercopy.h>
#include <tarvo/util.h>

namespace tarvo {

// Resource record (resource tree): the fields %pR reads.
struct resource {
	resource_size_t start;
	resource_size_t end;
	const char* name;
	unsigned long flags;
};

constexpr unsigned long IORESOURCE_IO = 0x00000100;
constexpr unsigned long IORESOURCE_MEM = 0x00000200;
constexpr unsigned long IORESOURCE_IRQ = 0x00000400;
constexpr unsigned long IORESOURCE_DMA = 0x00000800;
constexpr unsigned long IORESOURCE_BUS = 0x00001000;
constexpr unsigned long IORESOURCE_PREFETCH = 0x00002000;
constexpr unsigned long IORESOURCE_MEM_64 = 0x00100000;
constexpr unsigned long IORESOURCE_WINDOW = 0x00200000;
constexpr unsigned long IORESOURCE_DISABLED = 0x10000000;
constexpr unsigned long IORESOURCE_UNSET = 0x20000000;

// Calendar time as %ptR reads it: month 0-11, years since 1900.
struct rtc_time {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;
	int tm_year;
	int tm_wday;
	int tm_yday;
	int tm_isdst;
};

} // namespace tarvo
