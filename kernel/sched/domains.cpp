// The one partition of scheduling domains: built from the architecture's
// topology over the active housekeeping CPUs, published per CPU under RCU,
// and rebuilt (never changed in place) when CPUs come or go.
#include <asm/smp.h>
#include <tarvo/cmdline.h>
#include <tarvo/cpu.h>
#include <tarvo/init.h>
#include <tarvo/mutex.h>
#include <tarvo/printk.h>
#include <tarvo/rcupdate.h>
#include <tarvo/sched.h>
#include <tarvo/sched_isolation.h>
#include <tarvo/sched_topology.h>

namespace tarvo {

int default_relax_domain_level = -1;

static int relax_domain_level_setup(char* value)
{
	int level = 0;
	char* s = value;
	if (!value || get_option(&s, &level) != 1 || *s) {
		pr_warn("Unable to set relax_domain_level\n");
		return 1;
	}
	default_relax_domain_level = level;
	return 1;
}
__setup("relax_domain_level=", relax_domain_level_setup);

// --- The architecture's levels ------------------------------------------------------------

static cpumask level_scratch[3][NR_CPUS];

// The architecture's masks hold the CPUs brought up so far; a level spans
// those of them that are on-line.
static const cpumask* online_part(int level, unsigned int cpu, const cpumask* arch)
{
	cpumask* m = &level_scratch[level][cpu];
	cpumask_and(m, arch, cpu_online_mask);
	cpumask_set_cpu(cpu, m);
	return m;
}

static const cpumask* smt_mask(unsigned int cpu) { return online_part(0, cpu, topology_sibling_cpumask(cpu)); }
static const cpumask* llc_mask(unsigned int cpu) { return online_part(1, cpu, cpu_llc_shared_mask(cpu)); }
static const cpumask* pkg_mask(unsigned int) { return cpu_online_mask; }
static int smt_flags() { return SD_SHARE_CPUCAPACITY | SD_SHARE_LLC; }
static int llc_flags() { return SD_SHARE_LLC; }

static const sched_domain_topology_level x86_levels[] = {
	{smt_mask, smt_flags, 0, "SMT"},
	{llc_mask, llc_flags, 0, "MC"},
	{pkg_mask, nullptr, 0, "PKG"},
	{},
};

const sched_domain_topology_level* default_topology() { return x86_levels; }

// --- Publishing ---------------------------------------------------------------------------

static DEFINE_MUTEX(domains_mutex);
static domain_set* current_set; // guarded by domains_mutex
static sched_domain* cpu_chains[NR_CPUS]; // RCU
static root_domain default_root;
static root_domain* cpu_roots[NR_CPUS]; // RCU

sched_domain* cpu_domain(int cpu) { return rcu_dereference(cpu_chains[cpu]); }

root_domain* cpu_root_domain(int cpu)
{
	root_domain* rd = rcu_dereference(cpu_roots[cpu]);
	return rd ? rd : &default_root;
}

// The wake-up path's shortcuts: the first CPU of the highest run of
// cache-sharing domains from the bottom (the CPU itself without one).
static void cache_ids_update(int cpu, const sched_domain* sd)
{
	int llc = cpu;
	for (; sd && (sd->flags & SD_SHARE_LLC); sd = sd->parent)
		llc = static_cast<int>(cpumask_first(&sd->span));
	sched_set_cache_ids(cpu, llc, llc);
}

static void chain_attach(int cpu, sched_domain* sd, root_domain* rd)
{
	rcu_assign_pointer(cpu_roots[cpu], rd);
	rcu_assign_pointer(cpu_chains[cpu], sd);
	cache_ids_update(cpu, sd);
}

void partition_domains()
{
	mutex_lock(&domains_mutex);
	cpumask map{};
	cpumask_and(&map, cpu_active_mask, housekeeping_cpumask(HK_TYPE_DOMAIN));
	domain_set* set = nullptr;
	int err = domains_build(&map, default_topology(), default_relax_domain_level, &set);
	if (err)
		pr_warn("sched: no domains for %*pbl (%d)\n", nr_cpu_ids, map.bits, err);
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (set && cpumask_test_cpu(cpu, &map))
			chain_attach(static_cast<int>(cpu), set->base[cpu], set->rd);
		else
			chain_attach(static_cast<int>(cpu), nullptr, &default_root);
	}
	// CPUs outside the partition share the default root domain.
	cpumask_andnot(&default_root.span, cpu_possible_mask, &map);
	cpumask_and(&default_root.online, &default_root.span, cpu_online_mask);
	if (set)
		cpumask_and(&set->rd->online, &set->rd->span, cpu_online_mask);
	domain_set* old = current_set;
	current_set = set;
	if (set)
		set->rd->refcount = 1;
	// Readers of the old chains run under RCU; they are done after this.
	synchronize_rcu();
	domains_free(old);
	mutex_unlock(&domains_mutex);
}

void rebuild_sched_domains() { partition_domains(); }

} // namespace tarvo
