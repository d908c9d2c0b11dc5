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
#include <tarvo/ioport.h>
#include <tarvo/seams/device.h>
#include <tarvo/seams/module.h>
#include <tarvo/seams/uaccess.h>
#include <tarvo/seams/vfs.h>
#include <tarvo/time64.h>
#include <tarvo/usercopy.h>
#include <tarvo/util.h>

namespace tarvo {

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
