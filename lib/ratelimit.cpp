// Rate limiting. The state's lock is only ever tried: a contended state
// means the caller is too busy anyway, so the test works in any context.
#include <tarvo/irqflags.h>
#include <tarvo/printk.h>
#include <tarvo/ratelimit.h>

namespace tarvo {


int ___ratelimit(rate_limit_state* rs, const char* caller)
{
	int interval = READ_ONCE(rs->interval);
	int burst = READ_ONCE(rs->burst);
	if (!interval)
		return 1;

	unsigned long flags;
	local_irq_save(flags);
	if (!arch_spin_trylock(&rs->lock)) {
		local_irq_restore(flags);
		return 0;
	}
	unsigned long now = READ_ONCE(jiffies);
	if (!rs->begin)
		rs->begin = now;
	if (time_after(now, rs->begin + interval)) {
		if (rs->missed && !(rs->flags & ratelimit_report_on_release)) {
			printk_deferred(KERN_WARNING "%s: %d callbacks suppressed\n", caller, rs->missed);
			rs->missed = 0;
		}
		rs->begin = now;
		rs->printed = 0;
	}
	int allowed;
	if (burst && rs->printed < burst) {
		rs->printed++;
		allowed = 1;
	} else {
		rs->missed++;
		allowed = 0;
	}
	arch_spin_unlock(&rs->lock);
	local_irq_restore(flags);
	return allowed;
}

} // namespace tarvo
