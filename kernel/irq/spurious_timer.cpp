// The timer that polls lines switched off as spurious, every 100 ms while
// any is left. It lives on the timer wheel; this file takes effect once
// the wheel's interface is part of the tree (until then the lines are
// switched off without being polled).
#if __has_include(<tarvo/timer.h>)
#include "internal.h"

#include <tarvo/timer.h>

namespace tarvo {

static void poll_timer_fired(timer_list*) { irq_spurious_poll_run(); }

static timer_list poll_timer = {{}, 0, poll_timer_fired, 0};

void irq_spurious_poll_arm(unsigned long delay) { (void)mod_timer(&poll_timer, jiffies + delay); }

} // namespace tarvo
#endif
