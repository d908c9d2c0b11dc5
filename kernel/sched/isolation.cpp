// CPU isolation: which CPUs keep each kind of housekeeping work.
//
// The masks are written only while boot parameters are read and read
// without locks afterwards; `housekeeping_overridden` turns on once, before
// secondary CPUs start and before the first domain build. The boot
// parameters themselves are read in isolation_boot.cpp.
#include <tarvo/bitops.h>
#include <tarvo/bug.h>
#include <tarvo/ctype.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/sched_isolation.h>
#include <tarvo/smp.h>
#include <tarvo/string.h>

#include "isolation.h"

namespace tarvo {

housekeeping_masks housekeeping;
static bool housekeeping_overridden;

constexpr unsigned long HK_FLAG_TICK = 1ul << HK_TYPE_TICK;
constexpr unsigned long HK_FLAG_DOMAIN = 1ul << HK_TYPE_DOMAIN;
constexpr unsigned long HK_FLAG_MANAGED_IRQ = 1ul << HK_TYPE_MANAGED_IRQ;
constexpr unsigned long HK_FLAGS_NOHZ_FULL = 0x157; // types 0, 1, 2, 4, 6, 8

bool housekeeping_type_active(int type)
{
	return READ_ONCE(housekeeping_overridden) && (housekeeping.flags & (1ul << type));
}

bool housekeeping_enabled(int type) { return housekeeping.flags & (1ul << type); }

const cpumask* housekeeping_cpumask(int type)
{
	return housekeeping_type_active(type) ? &housekeeping.cpus[type] : cpu_possible_mask;
}

bool housekeeping_test_cpu(unsigned int cpu, int type)
{
	return !housekeeping_type_active(type) || cpumask_test_cpu(cpu, &housekeeping.cpus[type]);
}

void housekeeping_affine(task_struct* task, int type)
{
	if (housekeeping_type_active(type))
		(void)set_cpus_allowed_ptr(task, &housekeeping.cpus[type]);
}

void housekeeping_init()
{
	if (!housekeeping.flags)
		return;
	WRITE_ONCE(housekeeping_overridden, true);
	for (int type = 0; type < HK_TYPE_MAX; type++)
		if (housekeeping.flags & (1ul << type))
			WARN_ON_ONCE(cpumask_empty(&housekeeping.cpus[type]));
}

// The common part of both parameters: the CPUs outside list keep the work
// of every type in types.
static void housekeeping_setup(housekeeping_masks* hk, const char* list, unsigned long types, unsigned int boot_cpu,
			       int max_cpus)
{
	if ((types & HK_FLAG_TICK) && !(hk->flags & HK_FLAG_TICK)) {
		pr_warn("Housekeeping: nohz unsupported. Build with CONFIG_NO_HZ_FULL\n");
		return;
	}
	cpumask isolated{};
	if (bitmap_parselist(list, isolated.bits, static_cast<int>(nr_cpu_ids)) < 0) {
		pr_warn("Housekeeping: nohz_full= or isolcpus= incorrect CPU range\n");
		return;
	}
	cpumask staging{};
	cpumask_andnot(&staging, cpu_possible_mask, &isolated);
	unsigned int first = cpumask_first_and(&staging, cpu_present_mask);
	if (first >= nr_cpu_ids || (max_cpus >= 0 && first >= static_cast<unsigned int>(max_cpus))) {
		cpumask_set_cpu(boot_cpu, &staging);
		cpumask_clear_cpu(boot_cpu, &isolated);
		if (!hk->flags)
			pr_warn("Housekeeping: must include one present CPU, using boot CPU:%d\n", boot_cpu);
	}
	if (cpumask_empty(&isolated))
		return;
	for (int type = 0; type < HK_TYPE_MAX; type++) {
		unsigned long bit = 1ul << type;
		if ((types & bit) && (hk->flags & bit) && !cpumask_equal(&staging, &hk->cpus[type])) {
			pr_warn("Housekeeping: nohz_full= must match isolcpus=\n");
			return;
		}
	}
	for (int type = 0; type < HK_TYPE_MAX; type++)
		if ((types & (1ul << type)) && !(hk->flags & (1ul << type)))
			cpumask_copy(&hk->cpus[type], &staging);
	hk->flags |= types;
}

void housekeeping_nohz_full_parse(housekeeping_masks* hk, const char* value, unsigned int boot_cpu, int max_cpus)
{
	housekeeping_setup(hk, value, HK_FLAGS_NOHZ_FULL, boot_cpu, max_cpus);
}

// Known flag words, each taken with its comma.
struct isolcpus_flag {
	const char* word;
	unsigned long types;
};
static const isolcpus_flag isolcpus_flags[] = {
	{"nohz,", HK_FLAG_TICK},
	{"domain,", HK_FLAG_DOMAIN},
	{"managed_irq,", HK_FLAG_MANAGED_IRQ},
};

// An unknown word as the value's last item (no comma, no list behind it)
// is skipped like any other, leaving an empty list: nothing is isolated.
void housekeeping_isolcpus_parse(housekeeping_masks* hk, const char* value, unsigned int boot_cpu, int max_cpus)
{
	unsigned long types = 0;
	while (isalpha(*value)) {
		bool known = false;
		for (const auto& f : isolcpus_flags) {
			size_t n = strlen(f.word);
			if (!strncmp(value, f.word, n)) {
				types |= f.types;
				value += n;
				known = true;
				break;
			}
		}
		if (known)
			continue;
		size_t len = 0;
		bool bad = false;
		for (; value[len] && value[len] != ','; len++)
			bad |= !isalpha(value[len]) && value[len] != '_';
		int shown = static_cast<int>(len);
		if (bad) {
			pr_warn("isolcpus: Invalid flag %.*s\n", shown, value);
			return;
		}
		pr_info("isolcpus: Skipped unknown flag %.*s\n", shown, value);
		value += len;
		if (*value == ',')
			value++;
	}
	housekeeping_setup(hk, value, types ? types : HK_FLAG_DOMAIN, boot_cpu, max_cpus);
}

} // namespace tarvo
