// A planted stall: this CPU owes the running grace period a quiescent
// state and then loops in the kernel with softirqs held off, so that
// nothing can report one. The tick must notice the grace period passing its
// deadline and print the self-detected stall report. Run with a short
// "rcupdate.rcu_cpu_stall_timeout".
#include <asm/processor.h>
#include <tarvo/interrupt.h>
#include <tarvo/jiffies.h>
#include <tarvo/printk.h>
#include <tarvo/rcupdate.h>
#include <tarvo/sched.h>

#include "../../../kernel/rcu/tree.h"
#include "ktest.h"

namespace tarvo {

namespace {

// This CPU's bit is still set in its leaf for a running grace period.
bool owes_quiescent_state()
{
	rcu_cpu_data* rdp = rcu_this_cpu();
	return rcu_gp_in_progress() && (READ_ONCE(rdp->leaf->qsmask) & rdp->group_bit);
}

} // namespace

KTEST(rcu_stall_planted)
{
	// Let the grace-period thread start a grace period; it hands the CPU
	// back before this CPU's quiescent state can be reported, which needs
	// the RCU softirq.
	bool planted = false;
	for (int attempt = 0; attempt < 50 && !planted; attempt++) {
		(void)start_poll_synchronize_rcu();
		yield();
		local_bh_disable();
		planted = owes_quiescent_state();
		if (!planted) {
			local_bh_enable();
			schedule_timeout_uninterruptible(1);
		}
	}
	KEXPECT(planted);
	if (!planted)
		return;
	unsigned long timeout = rcu_jiffies_till_stall_check();
	unsigned long start = jiffies;
	unsigned long due = READ_ONCE(rcu_global.stall_due);
	while (static_cast<long>(jiffies - (start + timeout + HZ / 2)) < 0 && READ_ONCE(rcu_global.stall_due) == due)
		cpu_relax();
	unsigned long stalled = jiffies - start;
	local_bh_enable();
	// The report moved the deadline out; the grace period then ends.
	KEXPECT(READ_ONCE(rcu_global.stall_due) != due);
	synchronize_rcu();
	printk("rcu stall: planted for %lu jiffies, timeout %lu\n", stalled, timeout);
}

} // namespace tarvo
