// Rate limiting: at most a burst of events per interval; the rest are
// counted and reported when the next interval starts.
#pragma once

#include <tarvo/jiffies.h>
#include <tarvo/spinlock.h>

namespace tarvo {

// Do not report suppressed events from the test itself: the owner reports
// them when it releases the state.
constexpr unsigned int ratelimit_report_on_release = 1;

constexpr int DEFAULT_RATELIMIT_INTERVAL = 5 * HZ;
constexpr int DEFAULT_RATELIMIT_BURST = 10;

struct rate_limit_state {
	arch_spinlock_t lock; // only ever tried
	int interval;	      // jiffies; 0 disables limiting
	int burst;
	int printed; // events allowed in the current interval
	int missed;  // events refused since the last report
	unsigned int flags;
	unsigned long begin; // jiffies; 0 until first use
};

#define RATELIMIT_STATE_INIT(interval_init, burst_init) \
	{ { 0 }, (interval_init), (burst_init), 0, 0, 0, 0 }

// 1 when the event may proceed, 0 when it is suppressed.
int ___ratelimit(rate_limit_state* rs, const char* caller);
#define __ratelimit(state) ::tarvo::___ratelimit(state, __func__)

} // namespace tarvo
