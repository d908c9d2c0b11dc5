// Hardware random sources: drivers register a hwrng_source; the core picks
// the best one as the current source, feeds its output into the random
// generator from the "hwrng" thread and hands it raw to readers of
// /dev/hwrng (misc minor 183).
//
// Lifetime of a source: stopped (refs 0, `released` complete) until it is
// made current, which starts it and gives the current-source slot one
// reference; readers take one reference per pass. The last reference
// queues `release_work`, which stops the source (unless it was taken again
// meanwhile) and completes `released`; hwrng_unregister waits for that.
#pragma once

#include <tarvo/completion.h>
#include <tarvo/list.h>
#include <tarvo/refcount.h>
#include <tarvo/types.h>
#include <tarvo/workqueue.h>

namespace tarvo {

struct device;

struct hwrng_source {
	// Filled by the driver.
	const char* source_name; // unique; the name "rng_current" shows and takes
	int (*start)(hwrng_source* rng);
	void (*stop)(hwrng_source* rng);
	int (*has_data)(hwrng_source* rng, int wait);
	// Valid bytes placed in *out, low bytes first.
	int (*read_word)(hwrng_source* rng, u32* out);
	// Bytes placed, 0 for none yet, or a negative error; preferred over
	// has_data/read_word when present.
	int (*read_bytes)(hwrng_source* rng, void* buf, size_t max, bool wait);
	unsigned long driver_data;
	u16 quality; // entropy bits per 1024 bits of output; 0 = not stated

	// Owned by the core.
	list_links registry_link; // registry_lock
	refcount_t refs;	  // 0 = stopped
	work_item release_work;
	completion released;   // complete while stopped
	completion going_away; // completed for all waiters at unregistration
};

[[nodiscard]] int hwrng_register(hwrng_source* rng);
void hwrng_unregister(hwrng_source* rng);
[[nodiscard]] int devm_hwrng_register(device* dev, hwrng_source* rng);
void devm_hwrng_unregister(device* dev, hwrng_source* rng);
// Interruptible sleeps that end early when the source is unregistered: the
// remaining ticks when woken by the unregistration, 0 on time-out,
// negative when interrupted.
long hwrng_msleep(hwrng_source* rng, unsigned int msecs);
long hwrng_yield(hwrng_source* rng);

} // namespace tarvo
