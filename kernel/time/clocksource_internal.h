// State shared by the clock-source core, its watchdog and its jiffies
// sources.
//
// Locks: clocksource_list_mutex (the list, selection, the override name)
// before clocksource_watchdog_lock (interrupts saved: the watchdog list,
// watchdog state, and the flags of watched sources).
#pragma once

#include <tarvo/clocksource.h>
#include <tarvo/mutex.h>
#include <tarvo/spinlock.h>

namespace tarvo {

extern mutex clocksource_list_mutex;
extern spinlock_t clocksource_watchdog_lock;
extern list_links clocksource_list; // rating order, highest first
extern clocksource* curr_clocksource;
extern bool clocksource_finished_booting;

// Watchdog constants (100 Hz tick).
constexpr unsigned long WATCHDOG_INTERVAL = 50;		  // jiffies
constexpr s64 WATCHDOG_INTERVAL_MAX_NS = 1000000000;	  // a longer interval is not compared
constexpr u32 WATCHDOG_THRESHOLD = 31250000;		  // default margin without frequency
constexpr u32 WATCHDOG_MAX_SKEW = 100000;		  // ns
constexpr unsigned long WATCHDOG_UNRELIABLE_PAUSE = 30000; // jiffies: 5 minutes

// Selection (list mutex held): the best source, or the override.
void clocksource_select();
void clocksource_select_fallback();

// Watchdog side (list mutex held).
void clocksource_enqueue_watchdog(clocksource* cs);
void clocksource_dequeue_watchdog(clocksource* cs);
void clocksource_select_watchdog(bool fallback);
[[nodiscard]] bool clocksource_is_watchdog(const clocksource* cs);
// Re-check of unstable sources; whether a new selection is needed.
[[nodiscard]] bool clocksource_watchdog_recheck();
void clocksource_watchdog_reset_request();
void clocksource_set_unstable(clocksource* cs, s64 delta);

// Rating changes (list mutex held).
void __clocksource_change_rating(clocksource* cs, int rating);

// The clocksource0 files of the clocksource bus: current_clocksource
// (show, store), unbind_clocksource (store) and available_clocksource
// (show). Stores take a written name of 1-31 characters (one trailing
// newline dropped) and answer the length or an error.
ssize_t clocksource_current_show(char* buf, size_t size);
ssize_t clocksource_current_store(const char* buf, size_t count);
ssize_t clocksource_unbind_store(const char* buf, size_t count);
ssize_t clocksource_available_show(char* buf, size_t size);

// The jiffies source.
extern clocksource clocksource_jiffies;

} // namespace tarvo
