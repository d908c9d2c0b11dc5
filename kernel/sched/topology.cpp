// Which CPUs share a last-level cache and which share other resources, as
// the wake-up path asks it (the domain publisher sets the ids; until then
// all CPUs count as one cache domain), and the builder of the
// scheduling-domain chains.
#include <tarvo/errno.h>
#include <tarvo/jiffies.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/sched_topology.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>

#include "sched.h"

namespace tarvo {

static int llc_id[NR_CPUS];
static int share_id[NR_CPUS];

void sched_set_cache_ids(int cpu, int llc, int share)
{
	WRITE_ONCE(llc_id[cpu], llc);
	WRITE_ONCE(share_id[cpu], share);
}

bool cpus_share_cache_check(int a, int b)
{
	return a == b || READ_ONCE(llc_id[a]) == READ_ONCE(llc_id[b]);
}

bool cpus_share_resources_check(int a, int b)
{
	return a == b || READ_ONCE(share_id[a]) == READ_ONCE(share_id[b]);
}

// --- Domain builder ------------------------------------------------------------------------
//
// Pure over its inputs (the map, the level table, the relax level), so the
// host tests run it on synthetic topologies. Records are indexed
// [level * nr_cpu_ids + cpu]; groups and capacities are owned by the first
// CPU of their span and shared by every domain that links them.

constexpr unsigned long CAPACITY_SCALE = 1024;

static unsigned int level_count(const sched_domain_topology_level* levels)
{
	unsigned int n = 0;
	while (levels[n].mask)
		n++;
	return n;
}

static size_t slot(unsigned int level, unsigned int cpu) { return size_t{level} * nr_cpu_ids + cpu; }

void domains_free(domain_set* set)
{
	if (!set)
		return;
	kfree(set->domains);
	kfree(set->groups);
	kfree(set->capacities);
	kfree(set->shared);
	kfree(set->base);
	kfree(set->rd);
	kfree(set);
}

static domain_set* domains_alloc(unsigned int nr_levels)
{
	auto* set = static_cast<domain_set*>(kzalloc(sizeof(domain_set), GFP_KERNEL));
	if (!set)
		return nullptr;
	size_t n = size_t{nr_levels} * nr_cpu_ids;
	set->nr_levels = nr_levels;
	set->domains = static_cast<sched_domain*>(kcalloc(n, sizeof(sched_domain), GFP_KERNEL));
	set->groups = static_cast<sched_group*>(kcalloc(n, sizeof(sched_group), GFP_KERNEL));
	set->capacities = static_cast<sched_group_capacity*>(kcalloc(n, sizeof(sched_group_capacity), GFP_KERNEL));
	set->shared = static_cast<sched_domain_shared*>(kcalloc(n, sizeof(sched_domain_shared), GFP_KERNEL));
	set->base = static_cast<sched_domain**>(kcalloc(nr_cpu_ids, sizeof(sched_domain*), GFP_KERNEL));
	set->rd = static_cast<root_domain*>(kzalloc(sizeof(root_domain), GFP_KERNEL));
	if (!set->domains || !set->groups || !set->capacities || !set->shared || !set->base || !set->rd) {
		domains_free(set);
		return nullptr;
	}
	return set;
}

// A non-overlapping level's masks must be equal or disjoint between CPUs.
static bool level_masks_sound(const cpumask* map, const sched_domain_topology_level* tl, unsigned int cpu)
{
	if (tl->flags & SDTL_OVERLAP)
		return true;
	for (unsigned int j = cpumask_next(static_cast<int>(cpu), map); j < nr_cpu_ids;
	     j = cpumask_next(static_cast<int>(j), map)) {
		const cpumask* a = tl->mask(cpu);
		const cpumask* b = tl->mask(j);
		if (!cpumask_equal(a, b) && cpumask_intersects(a, b)) {
			pr_warn("sched: %s level masks of CPU%u and CPU%u overlap\n", tl->name, cpu, j);
			return false;
		}
	}
	return true;
}

static void domain_init(domain_set* set, const cpumask* map, const sched_domain_topology_level* tl,
			unsigned int level, unsigned int cpu)
{
	sched_domain* sd = &set->domains[slot(level, cpu)];
	int flags = tl->sd_flags ? tl->sd_flags() : 0;
	if (flags & ~TOPOLOGY_SD_FLAGS) {
		pr_warn_once("wrong sd_flags in topology description\n");
		flags &= TOPOLOGY_SD_FLAGS;
	}
	*sd = sched_domain{};
	cpumask_and(&sd->span, map, tl->mask(cpu));
	unsigned int w = cpumask_weight(tl->mask(cpu));
	sd->min_interval = w;
	sd->max_interval = 2 * w;
	sd->busy_factor = 16;
	sd->imbalance_pct = 117;
	sd->flags = flags | SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK | SD_WAKE_AFFINE |
		    SD_PREFER_SIBLING;
	sd->last_balance = jiffies;
	sd->balance_interval = w;
	sd->newidle_calls = 512;
	sd->newidle_successes = 256;
	sd->newidle_ratio = 512;
	sd->last_decay_max_lb_cost = jiffies;
	sd->name = tl->name;
	if (tl->flags & SDTL_OVERLAP)
		sd->flags |= SD_OVERLAP;
	// Every CPU has the same capacity here, so there is no asymmetry to mark.
	if (sd->flags & SD_SHARE_CPUCAPACITY) {
		sd->imbalance_pct = 110;
	} else if (sd->flags & SD_SHARE_LLC) {
		sd->cache_nice_tries = 1;
		sd->shared = &set->shared[slot(level, cpumask_first(&sd->span))];
		sd->shared->nr_busy_cpus = static_cast<int>(cpumask_weight(&sd->span));
	} else {
		sd->cache_nice_tries = 1;
	}
}

static void domain_relax(sched_domain* sd, int relax)
{
	if (relax >= 0 && sd->level >= relax)
		sd->flags &= ~(SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE);
}

// Climbs the levels for one CPU; false when the topology is unsound.
static bool chain_build(domain_set* set, const cpumask* map, const sched_domain_topology_level* levels, int relax,
			unsigned int cpu)
{
	sched_domain* child = nullptr;
	for (unsigned int l = 0; l < set->nr_levels; l++) {
		if (!level_masks_sound(map, &levels[l], cpu))
			return false;
		domain_init(set, map, &levels[l], l, cpu);
		sched_domain* sd = &set->domains[slot(l, cpu)];
		if (child) {
			sd->level = child->level + 1;
			child->parent = sd;
			sd->child = child;
			if (!cpumask_subset(&child->span, &sd->span)) {
				pr_err("BUG: arch topology borken\n");
				cpumask_or(&sd->span, &sd->span, &child->span);
			}
		} else {
			set->base[cpu] = sd;
		}
		domain_relax(sd, relax);
		child = sd;
		if (cpumask_equal(&sd->span, map))
			break;
	}
	return true;
}

// The group CPU j belongs to at this level: its child's span, owned by the
// span's first CPU. Made once and shared by every domain that reaches it.
static sched_group* group_of(domain_set* set, unsigned int level, unsigned int j)
{
	const sched_domain* child = level ? &set->domains[slot(level - 1, j)] : nullptr;
	unsigned int owner = child ? cpumask_first(&child->span) : j;
	sched_group* sg = &set->groups[slot(level, owner)];
	if (sg->sgc)
		return sg;
	sched_group_capacity* sgc = &set->capacities[slot(level, owner)];
	if (child)
		cpumask_copy(&sg->span, &child->span);
	else
		cpumask_set_cpu(j, &sg->span);
	cpumask_copy(&sgc->balance_mask, &sg->span);
	sg->flags = child ? child->flags : 0;
	sg->sgc = sgc;
	sg->next = sg;
	unsigned int w = cpumask_weight(&sg->span);
	sgc->capacity = CAPACITY_SCALE * w;
	sgc->min_capacity = CAPACITY_SCALE;
	sgc->max_capacity = CAPACITY_SCALE;
	return sg;
}

// Links the groups of a domain in walk order from its own CPU (wrapping),
// so the first group holds that CPU.
static void groups_build(domain_set* set, sched_domain* sd, unsigned int level, unsigned int cpu)
{
	cpumask covered{};
	sched_group* first = nullptr;
	sched_group* last = nullptr;
	sd->span_weight = cpumask_weight(&sd->span);
	for (unsigned int i = 0; i < nr_cpu_ids; i++) {
		unsigned int j = (cpu + i) % nr_cpu_ids;
		if (!cpumask_test_cpu(j, &sd->span) || cpumask_test_cpu(j, &covered))
			continue;
		sched_group* sg = group_of(set, level, j);
		cpumask_or(&covered, &covered, &sg->span);
		if (!first)
			first = sg;
		else
			last->next = sg;
		last = sg;
	}
	last->next = first;
	sd->groups = first;
}

// CPUs counted once per SMT core: each CPU counts and takes its siblings
// (its lowest domain's span when that level shares capacity) with it.
static unsigned int group_cores(const domain_set* set, const sched_group* sg)
{
	cpumask left = sg->span;
	unsigned int cores = 0;
	for (unsigned int j = cpumask_first(&left); j < nr_cpu_ids; j = cpumask_first(&left)) {
		const sched_domain* lowest = &set->domains[slot(0, j)];
		cores++;
		cpumask_clear_cpu(j, &left);
		if (lowest->flags & SD_SHARE_CPUCAPACITY)
			cpumask_andnot(&left, &left, &lowest->span);
	}
	return cores;
}

static bool single_group(const sched_domain* sd) { return sd->groups == sd->groups->next; }

static bool domain_degenerate(const sched_domain* sd)
{
	if (sd->span_weight == 1)
		return true;
	if ((sd->flags & SD_DEGENERATE_GROUPS_MASK) && !single_group(sd))
		return false;
	return !(sd->flags & SD_WAKE_AFFINE);
}

static bool parent_degenerate(const sched_domain* sd, const sched_domain* parent)
{
	if (domain_degenerate(parent))
		return true;
	if (!cpumask_equal(&sd->span, &parent->span))
		return false;
	int pflags = parent->flags;
	if (single_group(parent))
		pflags &= ~SD_DEGENERATE_GROUPS_MASK;
	return !(pflags & ~sd->flags);
}

// Cuts out levels that add nothing; returns the lowest kept domain. The
// records stay in the set, unlinked, and go when the set is freed.
static sched_domain* chain_trim(sched_domain* sd)
{
	for (sched_domain* d = sd; d;) {
		sched_domain* p = d->parent;
		if (!p)
			break;
		if (!parent_degenerate(d, p)) {
			d = p;
			continue;
		}
		d->parent = p->parent;
		if (p->parent) {
			p->parent->child = d;
			p->parent->groups->flags = d->flags;
		}
		if (p->flags & SD_PREFER_SIBLING)
			d->flags |= SD_PREFER_SIBLING;
	}
	if (sd && domain_degenerate(sd)) {
		sd = sd->parent;
		if (sd) {
			sched_group* sg = sd->groups;
			do {
				sg->flags = 0;
				sg = sg->next;
			} while (sg != sd->groups);
			sd->child = nullptr;
		}
	}
	return sd;
}

// Above the last cache level, how many tasks a domain may leave unbalanced
// between its groups.
static void numa_imbalance_set(sched_domain* sd)
{
	for (; sd; sd = sd->parent) {
		const sched_domain* child = sd->child;
		if ((sd->flags & SD_SHARE_LLC) || !child || !(child->flags & SD_SHARE_LLC))
			continue;
		unsigned int l = sd->span_weight / child->span_weight;
		unsigned int imb = l == 1 ? sd->span_weight / 8 : l;
		sd->imb_numa_nr = imb ? imb : 1;
		unsigned int span = sd->span_weight;
		for (sched_domain* top = sd->parent; top; top = top->parent) {
			if (top->flags & SD_NUMA) {
				span = top->span_weight;
				break;
			}
		}
		for (sched_domain* up = sd->parent; up; up = up->parent) {
			unsigned int factor = up->span_weight / span;
			up->imb_numa_nr = sd->imb_numa_nr * (factor ? factor : 1);
		}
		return;
	}
}

int domains_build(const cpumask* map, const sched_domain_topology_level* levels, int relax, domain_set** out)
{
	*out = nullptr;
	domain_set* set = domains_alloc(level_count(levels));
	if (!set)
		return -ENOMEM;
	cpumask_copy(&set->span, map);
	for (unsigned int cpu = cpumask_first(map); cpu < nr_cpu_ids; cpu = cpumask_next(static_cast<int>(cpu), map)) {
		if (!chain_build(set, map, levels, relax, cpu)) {
			domains_free(set);
			return -ENOMEM;
		}
	}
	for (unsigned int cpu = cpumask_first(map); cpu < nr_cpu_ids; cpu = cpumask_next(static_cast<int>(cpu), map))
		for (sched_domain* sd = set->base[cpu]; sd; sd = sd->parent)
			groups_build(set, sd, static_cast<unsigned int>(sd->level), cpu);
	for (unsigned int cpu = cpumask_first(map); cpu < nr_cpu_ids; cpu = cpumask_next(static_cast<int>(cpu), map)) {
		for (sched_domain* sd = set->base[cpu]; sd; sd = sd->parent) {
			sched_group* sg = sd->groups;
			do {
				sg->group_weight = cpumask_weight(&sg->span);
				sg->cores = group_cores(set, sg);
				sg = sg->next;
			} while (sg != sd->groups);
		}
		numa_imbalance_set(set->base[cpu]);
	}
	for (unsigned int cpu = cpumask_first(map); cpu < nr_cpu_ids; cpu = cpumask_next(static_cast<int>(cpu), map))
		set->base[cpu] = chain_trim(set->base[cpu]);
	cpumask_copy(&set->rd->span, map);
	*out = set;
	return 0;
}

size_t domains_format(const sched_domain* sd, int cpu, char* buf, size_t size)
{
	size_t len = 0;
	auto put = [&](int n) {
		if (n > 0)
			len += static_cast<size_t>(n);
		if (len >= size)
			len = size ? size - 1 : 0;
	};
	if (!sd) {
		put(snprintf(buf, size, "CPU%d attaching NULL sched-domain.\n", cpu));
		return len;
	}
	put(snprintf(buf, size, "CPU%d attaching sched-domain(s):\n", cpu));
	for (int depth = 0; sd; sd = sd->parent, depth++) {
		put(snprintf(buf + len, size - len, "%*sdomain-%d: span=%*pbl level=%s flags=%#x imbalance=%u interval=%lu..%lu\n",
			     depth * 2 + 1, "", depth, nr_cpu_ids, sd->span.bits, sd->name ? sd->name : "?", sd->flags,
			     sd->imbalance_pct, sd->min_interval, sd->max_interval));
		put(snprintf(buf + len, size - len, "%*sgroups:", depth * 2 + 2, ""));
		const sched_group* sg = sd->groups;
		do {
			put(snprintf(buf + len, size - len, " %*pbl:{cap=%lu}", nr_cpu_ids, sg->span.bits, sg->sgc->capacity));
			sg = sg->next;
		} while (sg != sd->groups);
		put(snprintf(buf + len, size - len, "\n"));
	}
	return len;
}

} // namespace tarvo
