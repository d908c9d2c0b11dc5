// Clock sources: registration with conversion factors, the rating-sorted
// list, selection of the current source (the best, or the one named by
// "clocksource="), suspend timing, and unbinding.
#include "clocksource_internal.h"
#include "timekeeping_internal.h"

#include <tarvo/bug.h>
#include <tarvo/container_of.h>
#include <tarvo/errno.h>
#include <tarvo/sprintf.h>
#include <tarvo/init.h>
#include <tarvo/printk.h>
#include <tarvo/seams/module.h>
#include <tarvo/string.h>
#include <tarvo/tick.h>

namespace tarvo {

DEFINE_MUTEX(clocksource_list_mutex);
LIST_HEAD(clocksource_list);
clocksource* curr_clocksource;
bool clocksource_finished_booting;

static clocksource* suspend_clocksource;
static u64 suspend_start;
static char override_name[CS_NAME_LEN];

void clocks_calc_mult_shift(u32* mult, u32* shift, u32 from, u32 to, u32 maxsec)
{
	// The shift budget: how many bits of mult may use without the product
	// of maxsec worth of input overflowing 64 bits.
	u64 tmp = (static_cast<u64>(maxsec) * from) >> 32;
	u32 sftacc = 32;
	while (tmp) {
		tmp >>= 1;
		sftacc--;
	}
	// The largest shift (best precision) whose mult fits the budget.
	u32 sft;
	for (sft = 32; sft > 0; sft--) {
		tmp = static_cast<u64>(to) << sft;
		tmp += from / 2;
		tmp /= from;
		if ((tmp >> sftacc) == 0)
			break;
	}
	*mult = static_cast<u32>(tmp);
	*shift = sft;
}

static u32 clocksource_max_adjustment(const clocksource* cs)
{
	// NTP steers by at most 11%.
	return static_cast<u32>(static_cast<u64>(cs->mult) * 11 / 100);
}

static void clocksource_update_max_deferment(clocksource* cs)
{
	u64 max_cycles = ~0ULL / (static_cast<u64>(cs->mult) + cs->maxadj);
	if (max_cycles > cs->mask)
		max_cycles = cs->mask;
	cs->max_cycles = max_cycles;
	u64 max_nsecs = (max_cycles * (cs->mult - cs->maxadj)) >> cs->shift;
	cs->max_idle_ns = max_nsecs >> 1;
	cs->max_raw_delta = (cs->mask >> 1) + (cs->mask >> 2) + (cs->mask >> 3);
}

void __clocksource_update_freq_scale(clocksource* cs, u32 scale, u32 freq)
{
	if (freq) {
		// The conversion range: the counter's wrap time, at least a second,
		// at most 10 minutes for counters wider than 32 bits (precision).
		u64 sec = cs->mask / freq / scale;
		if (!sec)
			sec = 1;
		else if (sec > 600 && cs->mask > 0xffffffffULL)
			sec = 600;
		clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, NSEC_PER_SEC / scale, static_cast<u32>(sec * scale));
	}

	if (scale && freq && !cs->uncertainty_margin) {
		cs->uncertainty_margin = static_cast<u32>(NSEC_PER_SEC / (static_cast<u64>(scale) * freq));
		if (cs->uncertainty_margin < 2 * WATCHDOG_MAX_SKEW)
			cs->uncertainty_margin = 2 * WATCHDOG_MAX_SKEW;
	} else if (!cs->uncertainty_margin) {
		cs->uncertainty_margin = WATCHDOG_THRESHOLD;
	}
	WARN_ON_ONCE(cs->uncertainty_margin < 2 * WATCHDOG_MAX_SKEW);

	// Make room for the 11% steering within 32 bits.
	cs->maxadj = clocksource_max_adjustment(cs);
	while (freq && (cs->mult + cs->maxadj < cs->mult || cs->mult - cs->maxadj > cs->mult)) {
		cs->mult >>= 1;
		cs->shift--;
		cs->maxadj = clocksource_max_adjustment(cs);
	}
	WARN_ONCE(cs->mult + cs->maxadj < cs->mult, "timekeeping: Clocksource %s might overflow on 11%% adjustment\n",
		  cs->name);

	clocksource_update_max_deferment(cs);
	pr_info("clocksource: %s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n", cs->name,
		static_cast<unsigned long long>(cs->mask), static_cast<unsigned long long>(cs->max_cycles),
		static_cast<long long>(cs->max_idle_ns));
}

// Inserted after every source of equal or higher rating: equal ratings keep
// their registration order.
static void clocksource_enqueue(clocksource* cs)
{
	list_links* entry = &clocksource_list;
	for (list_links* pos = clocksource_list.next; pos != &clocksource_list; pos = pos->next) {
		clocksource* tmp = container_of(pos, clocksource, list);
		if (tmp->rating < cs->rating)
			break;
		entry = pos;
	}
	list_add(&cs->list, entry);
}

static clocksource* clocksource_find_best(bool oneshot, bool skipcur)
{
	if (!clocksource_finished_booting || list_empty(&clocksource_list))
		return nullptr;
	// In one-shot mode only sources fit for high resolution can carry the
	// tick's hrtimer.
	for (list_links* pos = clocksource_list.next; pos != &clocksource_list; pos = pos->next) {
		clocksource* cs = container_of(pos, clocksource, list);
		if (skipcur && cs == curr_clocksource)
			continue;
		if (oneshot && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES))
			continue;
		return cs;
	}
	return nullptr;
}

static void __clocksource_select(bool skipcur)
{
	bool oneshot = tick_oneshot_active();
	clocksource* best = clocksource_find_best(oneshot, skipcur);
	if (!best)
		return;

	if (override_name[0]) {
		for (list_links* pos = clocksource_list.next; pos != &clocksource_list; pos = pos->next) {
			clocksource* cs = container_of(pos, clocksource, list);
			if (skipcur && cs == curr_clocksource)
				continue;
			if (strcmp(cs->name, override_name) != 0)
				continue;
			if (oneshot && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES)) {
				if (cs->flags & CLOCK_SOURCE_UNSTABLE) {
					pr_warn("clocksource: Override clocksource %s is unstable and not HRT compatible - cannot switch while in HRT/NOHZ mode\n",
						cs->name);
					override_name[0] = 0;
				} else {
					pr_info("clocksource: Override clocksource %s is not currently HRT compatible - deferring\n",
						cs->name);
				}
			} else {
				best = cs;
			}
			break;
		}
	}

	if (curr_clocksource != best && !tk_notify_clocksource(best)) {
		pr_info("clocksource: Switched to clocksource %s\n", best->name);
		curr_clocksource = best;
	}
}

void clocksource_select() { __clocksource_select(false); }

void clocksource_select_fallback() { __clocksource_select(true); }

// The source that keeps counting in suspend: the best rated of those that
// do not stop.
static void __clocksource_suspend_select(clocksource* cs)
{
	if (!(cs->flags & CLOCK_SOURCE_SUSPEND_NONSTOP))
		return;
	if (cs->suspend || cs->resume)
		pr_warn("clocksource: Nonstop clocksource %s should not supply suspend/resume interfaces\n", cs->name);
	if (!suspend_clocksource || cs->rating > suspend_clocksource->rating)
		suspend_clocksource = cs;
}

static void clocksource_suspend_select(bool fallback)
{
	clocksource* old = suspend_clocksource;
	if (fallback)
		suspend_clocksource = nullptr;
	for (list_links* pos = clocksource_list.next; pos != &clocksource_list; pos = pos->next) {
		clocksource* cs = container_of(pos, clocksource, list);
		if (fallback && cs == old)
			continue;
		__clocksource_suspend_select(cs);
	}
}

int __clocksource_register_scale(clocksource* cs, u32 scale, u32 freq)
{
	clocksource_arch_init(cs);
	if (WARN_ON_ONCE(static_cast<unsigned int>(cs->id) > CSID_MAX))
		cs->id = CSID_GENERIC;
	if (cs->vdso_clock_mode < 0 || cs->vdso_clock_mode >= VDSO_CLOCKMODE_MAX) {
		pr_warn("clocksource: clocksource %s registered with invalid VDSO mode %d. Disabling VDSO support.\n",
			cs->name, cs->vdso_clock_mode);
		cs->vdso_clock_mode = VDSO_CLOCKMODE_NONE;
	}

	__clocksource_update_freq_scale(cs, scale, freq);

	MutexGuard guard(clocksource_list_mutex);
	{
		SpinIrqSaveGuard wd_guard(clocksource_watchdog_lock);
		clocksource_enqueue(cs);
		clocksource_enqueue_watchdog(cs);
	}
	clocksource_select();
	clocksource_select_watchdog(false);
	__clocksource_suspend_select(cs);
	return 0;
}

void __clocksource_change_rating(clocksource* cs, int rating)
{
	list_del(&cs->list);
	cs->rating = rating;
	clocksource_enqueue(cs);
}

void clocksource_change_rating(clocksource* cs, int rating)
{
	MutexGuard guard(clocksource_list_mutex);
	{
		SpinIrqSaveGuard wd_guard(clocksource_watchdog_lock);
		__clocksource_change_rating(cs, rating);
	}
	clocksource_select();
	clocksource_select_watchdog(false);
	clocksource_suspend_select(false);
}

// Unbinding (list mutex held): a source in use must first be replaced.
static int clocksource_detach(clocksource* cs)
{
	if (clocksource_is_watchdog(cs)) {
		clocksource_select_watchdog(true);
		if (clocksource_is_watchdog(cs))
			return -EBUSY;
	}
	if (cs == curr_clocksource) {
		clocksource_select_fallback();
		if (curr_clocksource == cs)
			return -EBUSY;
	}
	if (cs == suspend_clocksource) {
		clocksource_suspend_select(true);
		if (cs == suspend_clocksource)
			suspend_clocksource = nullptr;
	}
	clocksource_dequeue_watchdog(cs);
	list_del_init(&cs->list);
	return 0;
}

int clocksource_unregister(clocksource* cs)
{
	MutexGuard guard(clocksource_list_mutex);
	if (list_empty(&cs->list) || !cs->list.next)
		return 0;
	return clocksource_detach(cs);
}

bool clocksource_list_trylock() { return mutex_trylock(&clocksource_list_mutex); }

void clocksource_list_lock() { mutex_lock(&clocksource_list_mutex); }

void clocksource_list_unlock() { mutex_unlock(&clocksource_list_mutex); }

const char* clocksource_current_name() { return curr_clocksource ? curr_clocksource->name : ""; }

void clocksource_suspend_timing_start(clocksource* cs, u64 start_cycles)
{
	if (!suspend_clocksource)
		return;
	// The current source keeps counting: its value at suspend will do.
	if (suspend_clocksource == cs) {
		suspend_start = start_cycles;
		return;
	}
	if (suspend_clocksource->enable && suspend_clocksource->enable(suspend_clocksource)) {
		pr_warn_once("clocksource: Failed to enable the non-suspend-able clocksource.\n");
		return;
	}
	suspend_start = suspend_clocksource->read(suspend_clocksource);
}

u64 clocksource_suspend_timing_stop(clocksource* cs, u64 cycle_now)
{
	if (!suspend_clocksource)
		return 0;
	u64 now = suspend_clocksource == cs ? cycle_now : suspend_clocksource->read(suspend_clocksource);
	u64 nsec = 0;
	if (now > suspend_start) {
		u64 delta = (now - suspend_start) & suspend_clocksource->mask;
		nsec = static_cast<u64>(
			(static_cast<unsigned __int128>(delta) * suspend_clocksource->mult) >> suspend_clocksource->shift);
	}
	if (suspend_clocksource != cs && suspend_clocksource->disable)
		suspend_clocksource->disable(suspend_clocksource);
	return nsec;
}

void clocksource_suspend_all()
{
	for (list_links* pos = clocksource_list.prev; pos != &clocksource_list; pos = pos->prev) {
		clocksource* cs = container_of(pos, clocksource, list);
		if (cs->suspend)
			cs->suspend(cs);
	}
}

void clocksource_resume_all()
{
	for (list_links* pos = clocksource_list.next; pos != &clocksource_list; pos = pos->next) {
		clocksource* cs = container_of(pos, clocksource, list);
		if (cs->resume)
			cs->resume(cs);
	}
	clocksource_watchdog_reset_request();
}

int clocksource_boot_done()
{
	MutexGuard guard(clocksource_list_mutex);
	curr_clocksource = clocksource_default_source();
	clocksource_finished_booting = true;
	// Unstable sources found before this point are dealt with now.
	(void)clocksource_watchdog_recheck();
	clocksource_select();
	return 0;
}
fs_initcall(clocksource_boot_done);

// Names written by users (and the boot parameters): 1 to 31 characters,
// one trailing newline dropped. The length of the name, or -EINVAL.
static ssize_t clocksource_name_copy(const char* buf, size_t cnt, char* dst)
{
	if (cnt >= CS_NAME_LEN)
		return -EINVAL;
	size_t len = cnt;
	if (len && buf[len - 1] == '\n')
		len--;
	if (!len)
		return -EINVAL;
	for (size_t i = 0; i < len; i++)
		dst[i] = buf[i];
	dst[len] = 0;
	return static_cast<ssize_t>(len);
}

ssize_t clocksource_current_store(const char* buf, size_t count)
{
	MutexGuard guard(clocksource_list_mutex);
	ssize_t ret = clocksource_name_copy(buf, count, override_name);
	if (ret >= 0)
		clocksource_select();
	return ret >= 0 ? static_cast<ssize_t>(count) : ret;
}

ssize_t clocksource_current_show(char* buf, size_t size)
{
	MutexGuard guard(clocksource_list_mutex);
	return scnprintf(buf, size, "%s\n", curr_clocksource ? curr_clocksource->name : "");
}

ssize_t clocksource_unbind_store(const char* buf, size_t count)
{
	char name[CS_NAME_LEN];
	ssize_t ret = clocksource_name_copy(buf, count, name);
	if (ret < 0)
		return ret;
	MutexGuard guard(clocksource_list_mutex);
	ret = -ENODEV;
	for (list_links* pos = clocksource_list.next; pos != &clocksource_list; pos = pos->next) {
		clocksource* cs = container_of(pos, clocksource, list);
		if (strcmp(cs->name, name) == 0) {
			ret = clocksource_detach(cs);
			break;
		}
	}
	return ret ? ret : static_cast<ssize_t>(count);
}

ssize_t clocksource_available_show(char* buf, size_t size)
{
	MutexGuard guard(clocksource_list_mutex);
	ssize_t count = 0;
	bool oneshot = tick_oneshot_active();
	for (list_links* pos = clocksource_list.next; pos != &clocksource_list; pos = pos->next) {
		clocksource* cs = container_of(pos, clocksource, list);
		if (oneshot && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES))
			continue;
		count += scnprintf(buf + count, size - static_cast<size_t>(count), "%s ", cs->name);
	}
	count += scnprintf(buf + count, size - static_cast<size_t>(count), "\n");
	return count;
}

static int boot_override_clocksource(char* str)
{
	MutexGuard guard(clocksource_list_mutex);
	if (str)
		(void)strscpy(override_name, str);
	return 1;
}
__setup("clocksource=", boot_override_clocksource);

static int boot_override_clock(char* str)
{
	if (str && !strcmp(str, "pmtmr")) {
		pr_warn("clocksource: clock=pmtmr is deprecated - use clocksource=acpi_pm\n");
		return boot_override_clocksource(const_cast<char*>("acpi_pm"));
	}
	pr_warn("clocksource: clock= boot option is deprecated - use clocksource=xyz\n");
	return boot_override_clocksource(str);
}
__setup("clock=", boot_override_clock);

} // namespace tarvo
