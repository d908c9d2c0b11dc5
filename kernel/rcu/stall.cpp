// Stall warnings: a grace period that lasts past the stall timeout means a
// CPU is not passing quiescent states (looping in the kernel, interrupts
// off) or the grace-period kthread does not run. The first CPU whose tick
// sees the deadline pass prints one report; the deadline then moves out so
// that reports repeat at a slower pace.
#include <asm/dumpstack.h>
#include <tarvo/bug.h>
#include <tarvo/context_tracking.h>
#include <tarvo/cpumask.h>
#include <tarvo/interrupt.h>
#include <tarvo/irqflags.h>
#include <tarvo/jiffies.h>
#include <tarvo/panic.h>
#include <tarvo/preempt.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/smp.h>

#include "tree.h"

namespace tarvo {

// Sysctls in kernel/: panic after this many reports when set.
int sysctl_panic_on_rcu_stall;
int sysctl_max_rcu_stall_to_panic;
static int stall_count;

constexpr unsigned long STARVED_JIFFIES = 2 * HZ;

unsigned long rcu_jiffies_till_stall_check()
{
	int t = READ_ONCE(rcu_cpu_stall_timeout);
	int clamped = t < 3 ? 3 : t > 300 ? 300 : t;
	if (clamped != t)
		WRITE_ONCE(rcu_cpu_stall_timeout, clamped);
	return static_cast<unsigned long>(clamped) * HZ;
}

unsigned long rcu_exp_jiffies_till_stall_check()
{
	int ms = READ_ONCE(rcu_exp_cpu_stall_timeout);
	constexpr long hz = static_cast<long>(HZ);
	long t = ms ? ms : static_cast<long>(rcu_jiffies_till_stall_check()) * 1000 / hz;
	long j = t * hz / 1000;
	j = j < 2 ? 2 : j > 30000 ? 30000 : j;
	if (ms && ms != j * 1000 / hz)
		WRITE_ONCE(rcu_exp_cpu_stall_timeout, static_cast<int>(j * 1000 / hz));
	return static_cast<unsigned long>(j);
}

void rcu_stall_arm(unsigned long j)
{
	unsigned long t = rcu_jiffies_till_stall_check();
	WRITE_ONCE(rcu_global.gp_start, j);
	smp_mb();
	rcu_global.stall_defer_scans = 0;
	WRITE_ONCE(rcu_global.stall_due, j + t);
	WRITE_ONCE(rcu_global.resched_due, j + t / 2);
	rcu_global.scan_count_at_start = rcu_global.scan_count;
}

static bool suppressed_now()
{
	return READ_ONCE(rcu_cpu_stall_suppress) || (rcu_cpu_stall_suppress_at_boot && !rcu_inkernel_boot_has_ended());
}

static void kick_gp_thread()
{
	if (!READ_ONCE(rcu_kick_kthreads))
		return;
	unsigned long j = READ_ONCE(rcu_global.kick_due);
	if (static_cast<long>(jiffies - j) <= 0 || !READ_ONCE(rcu_global.gp_thread) ||
	    (!rcu_gp_in_progress() && !READ_ONCE(rcu_global.gp_flags)))
		return;
	WARN_ONCE(1, "Kicking %s grace-period kthread\n", rcu_global.name);
	swake_up_one(&rcu_global.gp_wq);
	WRITE_ONCE(rcu_global.kick_due, j + HZ);
}

static u64 total_callbacks()
{
	u64 n = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		if (rcu_seg_list_is_enabled(&rcu_cpu(cpu)->cb_queue))
			n += static_cast<u64>(rcu_seg_list_n_cbs(&rcu_cpu(cpu)->cb_queue));
	return n;
}

static bool gp_thread_starving()
{
	return static_cast<long>(jiffies - READ_ONCE(rcu_global.gp_activity)) > static_cast<long>(STARVED_JIFFIES);
}

static void print_cpu_line(unsigned int cpu)
{
	rcu_cpu_data* rdp = rcu_cpu(cpu);
	rcu_node* leaf = rdp->leaf;
	context_tracking* ct = ct_cpu(cpu);
	long behind = static_cast<long>(rcu_seqno_count(rcu_global.gp_seq) - rcu_seqno_count(rdp->gp_seq));
	u64 probe_delta = rcu_seqno_count(leaf->gp_seq - rdp->irq_probe_gp_seq);
	char probe = probe_delta ? '!' : '.';
	pr_err("rcu: \t%d-%c%c%c%c: (%lu %s) idle=%04x/%ld/%#lx softirq=%u/%u fqs=%ld%s%s\n", cpu,
	       cpumask_test_cpu(cpu, cpu_online_mask) ? '.' : 'O', (leaf->qsmaskinit & rdp->group_bit) ? '.' : 'o',
	       (leaf->qsmaskinitnext & rdp->group_bit) ? '.' : 'N', probe,
	       behind ? static_cast<unsigned long>(behind) : static_cast<unsigned long>(rdp->gp_ticks),
	       behind ? "GPs behind" : "ticks this GP", ct_state_word(cpu) & 0xffff, ct->nesting,
	       static_cast<unsigned long>(ct->nmi_nesting), rdp->softirq_count_at_start, softirq_stat(cpu, SOFTIRQ_RCU),
	       static_cast<long>(rcu_global.scan_count - rcu_global.scan_count_at_start), "",
	       gp_thread_starving() && cpumask_test_cpu(cpu, cpu_online_mask) ? " (false positive?)" : "");
}

static void check_starvation()
{
	unsigned long j = jiffies;
	long idle = static_cast<long>(j - READ_ONCE(rcu_global.gp_activity));
	if (idle <= static_cast<long>(STARVED_JIFFIES))
		return;
	task_struct* t = READ_ONCE(rcu_global.gp_thread);
	unsigned int state = READ_ONCE(rcu_global.gp_state);
	pr_err("rcu: %s kthread starved for %ld jiffies! g%ld f%#x %s(%d) ->state=%#x ->cpu=%d\n", rcu_global.name, idle,
	       static_cast<long>(rcu_global.gp_seq), rcu_global.gp_flags, rcu_gp_state_name(state), state,
	       t ? READ_ONCE(t->state) : 0, t ? static_cast<int>(t->cpu) : -1);
	if (!t)
		return;
	pr_err("rcu: \tUnless %s kthread gets sufficient CPU time, OOM is now expected behavior.\n", rcu_global.name);
	pr_err("rcu: RCU grace-period kthread stack dump:\n");
	sched_show_task(t);
	swake_up_one(&rcu_global.gp_wq);
}

static void panic_check()
{
	stall_count++;
	if (READ_ONCE(sysctl_panic_on_rcu_stall) && stall_count >= READ_ONCE(sysctl_max_rcu_stall_to_panic))
		panic("RCU Stall\n");
}

static void next_report_after(unsigned long t)
{
	if (static_cast<long>(jiffies - READ_ONCE(rcu_global.stall_due)) >= 0)
		WRITE_ONCE(rcu_global.stall_due, jiffies + 3 * t + 3);
}

static void report_self(unsigned long gps)
{
	kick_gp_thread();
	if (suppressed_now())
		return;
	unsigned int cpu = smp_processor_id();
	rcu_cpu_data* rdp = rcu_this_cpu();
	pr_err("rcu: INFO: %s self-detected stall on CPU\n", rcu_global.name);
	rcu_node_lock(rdp->leaf);
	print_cpu_line(cpu);
	rcu_node_unlock(rdp->leaf);
	pr_err("rcu: \t(t=%lu jiffies g=%ld q=%lu ncpus=%d)\n", jiffies - gps, static_cast<long>(rcu_global.gp_seq),
	       static_cast<unsigned long>(total_callbacks()), rcu_global.online_cpu_count);
	check_starvation();
	dump_stack();
	rcu_node_lock(rcu_root());
	next_report_after(rcu_jiffies_till_stall_check());
	rcu_node_unlock(rcu_root());
	panic_check();
	task_set_thread_flag(get_current(), TI_NEED_RESCHED);
	set_preempt_need_resched();
}

static void report_others(u64 g, unsigned long gps)
{
	kick_gp_thread();
	if (suppressed_now())
		return;
	pr_err("rcu: INFO: %s detected stalls on CPUs/tasks:\n", rcu_global.name);
	int listed = 0;
	rcu_for_each_leaf(leaf) {
		rcu_node_lock(leaf);
		for (int cpu = leaf->cpu_lo; cpu <= leaf->cpu_hi; cpu++)
			if (leaf->qsmask & (1UL << (cpu - leaf->cpu_lo))) {
				print_cpu_line(static_cast<unsigned int>(cpu));
				listed++;
			}
		rcu_node_unlock(leaf);
	}
	pr_err("rcu: \t(detected by %d, t=%ld jiffies, g=%ld, q=%lu ncpus=%d)\n", smp_processor_id(),
	       static_cast<long>(jiffies - gps), static_cast<long>(rcu_global.gp_seq),
	       static_cast<unsigned long>(total_callbacks()), rcu_global.online_cpu_count);
	if (!listed) {
		if (READ_ONCE(rcu_global.gp_seq) != g)
			pr_err("rcu: INFO: Stall ended before state dump start\n");
		else
			pr_err("rcu: All QSes seen, last %s kthread activity %ld (%ld-%ld), jiffies_till_next_fqs=%ld, root ->qsmask %#lx\n",
			       rcu_global.name, static_cast<long>(jiffies - rcu_global.gp_activity), static_cast<long>(jiffies),
			       static_cast<long>(rcu_global.gp_activity), static_cast<long>(jiffies_till_next_fqs),
			       rcu_root()->qsmask);
	}
	next_report_after(rcu_jiffies_till_stall_check());
	check_starvation();
	panic_check();
	rcu_force_quiescent_state();
}

// Interrupts off, from the tick.
void rcu_stall_tick_check(rcu_cpu_data* rdp)
{
	if ((suppressed_now() && !READ_ONCE(rcu_kick_kthreads)) || !rcu_gp_in_progress())
		return;
	kick_gp_thread();
	if (READ_ONCE(rcu_global.stall_defer_scans) > 0)
		return;
	u64 g1 = __atomic_load_n(&rcu_global.gp_seq, __ATOMIC_ACQUIRE);
	unsigned long js = __atomic_load_n(&rcu_global.stall_due, __ATOMIC_ACQUIRE);
	unsigned long gps = __atomic_load_n(&rcu_global.gp_start, __ATOMIC_ACQUIRE);
	u64 g2 = __atomic_load_n(&rcu_global.gp_seq, __ATOMIC_ACQUIRE);
	unsigned long j = jiffies;
	if (g1 != g2 || static_cast<long>(j - js) < 0 || static_cast<long>(gps - js) >= 0 || !rcu_seqno_phase(g2))
		return;
	bool self = READ_ONCE(rdp->leaf->qsmask) & rdp->group_bit;
	if (!self && static_cast<long>(j - (js + 2)) < 0)
		return;
	unsigned long far = j + (~0UL >> 2);
	if (!__atomic_compare_exchange_n(&rcu_global.stall_due, &js, far, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
		return;
	if (self)
		report_self(gps);
	else
		report_others(g2, gps);
	if (READ_ONCE(rcu_global.stall_due) == far)
		WRITE_ONCE(rcu_global.stall_due, jiffies + 3 * rcu_jiffies_till_stall_check() + 3);
}

void rcu_exp_stall_report(unsigned long waited)
{
	if (suppressed_now())
		return;
	pr_err("rcu: INFO: %s detected expedited stalls on CPUs/tasks: {", rcu_global.name);
	rcu_for_each_leaf(leaf) {
		for (int cpu = leaf->cpu_lo; cpu <= leaf->cpu_hi; cpu++) {
			rcu_cpu_data* rdp = rcu_cpu(static_cast<unsigned int>(cpu));
			if (!(READ_ONCE(leaf->exp_qsmask) & rdp->group_bit))
				continue;
			pr_cont(" %d-%c%c%c%c", cpu, cpumask_test_cpu(static_cast<unsigned int>(cpu), cpu_online_mask) ? '.' : 'O',
				(leaf->exp_qsmaskinit & rdp->group_bit) ? '.' : 'o',
				(leaf->exp_qsmaskinitnext & rdp->group_bit) ? '.' : 'N', READ_ONCE(rdp->qs_pending.exp) ? '.' : 'D');
		}
	}
	pr_cont(" } %lu jiffies s: %lu root: %#lx/%c\n", waited, static_cast<unsigned long>(rcu_global.exp_seq),
		READ_ONCE(rcu_root()->exp_qsmask), '.');
	panic_check();
}

} // namespace tarvo
