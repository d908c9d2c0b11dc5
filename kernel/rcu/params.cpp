// RCU's tuning parameters ("rcutree." and "rcupdate.") and the notices
// start-up prints for values that differ from the built-in ones.
#include <tarvo/kstrtox.h>
#include <tarvo/moduleparam.h>
#include <tarvo/printk.h>
#include <tarvo/sprintf.h>

#include "tree.h"

namespace tarvo {

namespace {

int set_long(const char* val, const module_param_record* kp)
{
	long v;
	int err = kstrtol(val, 0, &v);
	if (err)
		return err;
	*static_cast<long*>(kp->target) = v;
	return 0;
}

int get_long(char* buffer, const module_param_record* kp)
{
	return scnprintf(buffer, 4096, "%ld\n", *static_cast<long*>(kp->target));
}

const param_ops rcu_param_ops_long = { 0, set_long, get_long, nullptr };

// The scan delays: capped at 100 jiffies; the next-scan delay at least 1.
int set_fqs_delay(const char* val, const module_param_record* kp, unsigned long floor)
{
	unsigned long v;
	if (kstrtoul(val, 0, &v))
		return -22;
	v = v > 100 ? 100 : v < floor ? floor : v;
	*static_cast<unsigned long*>(kp->target) = v;
	rcu_adjust_jiffies_to_sched_qs();
	return 0;
}

int set_first_fqs(const char* val, const module_param_record* kp) { return set_fqs_delay(val, kp, 0); }
int set_next_fqs(const char* val, const module_param_record* kp) { return set_fqs_delay(val, kp, 1); }

const param_ops first_fqs_ops = { 0, set_first_fqs, param_get_ulong, nullptr };
const param_ops next_fqs_ops = { 0, set_next_fqs, param_get_ulong, nullptr };

} // namespace

#define RCU_PARAM(prefix, name, var, ops, perm)                                                       \
	static const char __param_str_##name[] = prefix #name;                                         \
	static const module_param_record __param_##name __used __section("__param") __aligned(8) = {   \
		__param_str_##name, nullptr, ops, perm, -1, 0, &var }

constexpr unsigned long FQS_UNSET = ~0UL;

long rcu_blimit = 10;
long rcu_qhimark = 10000;
long rcu_qlowmark = 100;
long rcu_qovld = 20000;
int rcu_divisor = 7;
long rcu_resched_ns = 3000000;
unsigned long jiffies_till_first_fqs = FQS_UNSET;
unsigned long jiffies_till_next_fqs = FQS_UNSET;
unsigned long jiffies_till_sched_qs = FQS_UNSET;
unsigned long jiffies_to_sched_qs;
bool rcu_kick_kthreads;
int rcu_normal_wake_from_gp;
bool use_softirq = true;
int kthread_prio;
int rcu_fanout_leaf = RCU_FANOUT_LEAF_DEFAULT;
bool rcu_fanout_exact;
bool dump_tree;
int gp_preinit_delay, gp_init_delay, gp_cleanup_delay;

RCU_PARAM("rcutree.", blimit, rcu_blimit, &rcu_param_ops_long, 0444);
RCU_PARAM("rcutree.", qhimark, rcu_qhimark, &rcu_param_ops_long, 0444);
RCU_PARAM("rcutree.", qlowmark, rcu_qlowmark, &rcu_param_ops_long, 0444);
RCU_PARAM("rcutree.", qovld, rcu_qovld, &rcu_param_ops_long, 0444);
module_param_named("rcutree.", rcu_divisor, rcu_divisor, int, 0644);
RCU_PARAM("rcutree.", rcu_resched_ns, rcu_resched_ns, &rcu_param_ops_long, 0644);
RCU_PARAM("rcutree.", jiffies_till_first_fqs, jiffies_till_first_fqs, &first_fqs_ops, 0644);
RCU_PARAM("rcutree.", jiffies_till_next_fqs, jiffies_till_next_fqs, &next_fqs_ops, 0644);
module_param_named("rcutree.", jiffies_till_sched_qs, jiffies_till_sched_qs, ulong, 0444);
module_param_named("rcutree.", jiffies_to_sched_qs, jiffies_to_sched_qs, ulong, 0444);
module_param_named("rcutree.", rcu_kick_kthreads, rcu_kick_kthreads, bool, 0644);
module_param_named("rcutree.", rcu_normal_wake_from_gp, rcu_normal_wake_from_gp, int, 0644);
module_param_named("rcutree.", use_softirq, use_softirq, bool, 0444);
module_param_named("rcutree.", kthread_prio, kthread_prio, int, 0444);
module_param_named("rcutree.", rcu_fanout_leaf, rcu_fanout_leaf, int, 0444);
module_param_named("rcutree.", rcu_fanout_exact, rcu_fanout_exact, bool, 0444);
module_param_named("rcutree.", dump_tree, dump_tree, bool, 0444);
module_param_named("rcutree.", gp_preinit_delay, gp_preinit_delay, int, 0444);
module_param_named("rcutree.", gp_init_delay, gp_init_delay, int, 0444);
module_param_named("rcutree.", gp_cleanup_delay, gp_cleanup_delay, int, 0444);

int rcu_normal, rcu_expedited, rcu_normal_after_boot;
int rcu_cpu_stall_suppress, rcu_cpu_stall_suppress_at_boot;
int rcu_cpu_stall_timeout = 60;
int rcu_exp_cpu_stall_timeout;

module_param_named("rcupdate.", rcu_expedited, rcu_expedited, int, 0444);
module_param_named("rcupdate.", rcu_normal, rcu_normal, int, 0444);
module_param_named("rcupdate.", rcu_normal_after_boot, rcu_normal_after_boot, int, 0444);
module_param_named("rcupdate.", rcu_cpu_stall_timeout, rcu_cpu_stall_timeout, int, 0644);
module_param_named("rcupdate.", rcu_exp_cpu_stall_timeout, rcu_exp_cpu_stall_timeout, int, 0644);
module_param_named("rcupdate.", rcu_cpu_stall_suppress, rcu_cpu_stall_suppress, int, 0644);
module_param_named("rcupdate.", rcu_cpu_stall_suppress_at_boot, rcu_cpu_stall_suppress_at_boot, int, 0444);

void rcu_adjust_jiffies_to_sched_qs()
{
	if (jiffies_till_sched_qs != FQS_UNSET) {
		WRITE_ONCE(jiffies_to_sched_qs, jiffies_till_sched_qs);
		return;
	}
	unsigned long first = jiffies_till_first_fqs == FQS_UNSET ? 0 : jiffies_till_first_fqs;
	unsigned long next = jiffies_till_next_fqs == FQS_UNSET ? 0 : jiffies_till_next_fqs;
	unsigned long j = first + 2 * next;
	unsigned long floor = 10 + nr_cpu_ids / 256;
	if (j < floor)
		j = floor;
	pr_info("rcu: RCU calculated value of scheduler-enlistment delay is %ld jiffies.\n", static_cast<long>(j));
	WRITE_ONCE(jiffies_to_sched_qs, j);
}

void rcu_print_start_up_notices()
{
	pr_info("rcu: Hierarchical RCU implementation.\n");
	pr_info("rcu: \tTracing variant of Tasks RCU enabled.\n");
	if (rcu_fanout_exact)
		pr_info("rcu: \tHierarchical RCU autobalancing is disabled.\n");
	if (rcu_fanout_leaf != RCU_FANOUT_LEAF_DEFAULT)
		pr_info("rcu: \tBoot-time adjustment of leaf fanout to %d.\n", rcu_fanout_leaf);
	if (nr_cpu_ids != NR_CPUS)
		pr_info("rcu: \tRCU restricting CPUs from NR_CPUS=%d to nr_cpu_ids=%u.\n", NR_CPUS, nr_cpu_ids);
	if (rcu_blimit != 10)
		pr_info("rcu: \tBoot-time adjustment of callback invocation limit to %ld.\n", rcu_blimit);
	if (rcu_qhimark != 10000)
		pr_info("rcu: \tBoot-time adjustment of callback high-water mark to %ld.\n", rcu_qhimark);
	if (rcu_qlowmark != 100)
		pr_info("rcu: \tBoot-time adjustment of callback low-water mark to %ld.\n", rcu_qlowmark);
	if (rcu_qovld != 20000)
		pr_info("rcu: \tBoot-time adjustment of callback overload level to %ld.\n", rcu_qovld);
	if (jiffies_till_first_fqs != FQS_UNSET)
		pr_info("rcu: \tBoot-time adjustment of first FQS scan delay to %ld jiffies.\n",
			static_cast<long>(jiffies_till_first_fqs));
	if (jiffies_till_next_fqs != FQS_UNSET)
		pr_info("rcu: \tBoot-time adjustment of subsequent FQS scan delay to %ld jiffies.\n",
			static_cast<long>(jiffies_till_next_fqs));
	if (jiffies_till_sched_qs != FQS_UNSET)
		pr_info("rcu: \tBoot-time adjustment of scheduler-enlistment delay to %ld jiffies.\n",
			static_cast<long>(jiffies_till_sched_qs));
	if (rcu_kick_kthreads)
		pr_info("rcu: \tKick kthreads if too-long grace period.\n");
	if (gp_preinit_delay)
		pr_info("rcu: \tRCU debug GP pre-init slowdown %d jiffies.\n", gp_preinit_delay);
	if (gp_init_delay)
		pr_info("rcu: \tRCU debug GP init slowdown %d jiffies.\n", gp_init_delay);
	if (gp_cleanup_delay)
		pr_info("rcu: \tRCU debug GP cleanup slowdown %d jiffies.\n", gp_cleanup_delay);
	if (!use_softirq)
		pr_info("rcu: \tRCU_SOFTIRQ processing moved to rcuc kthreads.\n");
	if (rcu_normal)
		pr_info("\tNo expedited grace period (rcu_normal).\n");
	else if (rcu_normal_after_boot)
		pr_info("\tNo expedited grace period (rcu_normal_after_boot).\n");
	else if (rcu_expedited)
		pr_info("\tAll grace periods are expedited (rcu_expedited).\n");
	if (rcu_cpu_stall_suppress)
		pr_info("\tRCU CPU stall warnings suppressed (rcu_cpu_stall_suppress).\n");
	if (rcu_cpu_stall_timeout != 60)
		pr_info("\tRCU CPU stall warnings timeout set to %d (rcu_cpu_stall_timeout).\n", rcu_cpu_stall_timeout);
}

} // namespace tarvo
