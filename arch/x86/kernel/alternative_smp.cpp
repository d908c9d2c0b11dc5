// LOCK prefixes on a kernel that runs on one CPU: bus locking buys nothing
// there, so each recorded LOCK prefix becomes a DS prefix (which changes
// nothing) until a second CPU is about to start.
#include <asm/alternative.h>
#include <asm/cpu_setup.h>
#include <asm/cpufeature.h>
#include <asm/text_patch.h>
#include <asm/topology_reg.h>
#include <tarvo/cpumask.h>
#include <tarvo/init.h>
#include <tarvo/list.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>

extern "C" char _text[], _etext[];

namespace tarvo {

constexpr unsigned int X86_FEATURE_UP = feature(3, 9);

// One registered text range and its lock table.
struct smp_alt_module {
	module* mod;	// null for the core kernel
	const char* name;
	s32* locks;
	s32* locks_end;
	u8* text;
	u8* text_end;
	list_links list;
};

// Guarded by text_patch_mutex.
static LIST_HEAD(smp_alt_modules);
bool smp_alt_uniproc;
static bool smp_alt_noreplace;

static int noreplace_smp_param(char*)
{
	smp_alt_noreplace = true;
	return 0;
}
early_param("noreplace-smp", noreplace_smp_param);

// Every lock site in [text, text_end) that holds from becomes to.
static void lock_sites_set(s32* locks, s32* locks_end, u8* text, u8* text_end, u8 from, u8 to)
{
	for (s32* e = locks; e < locks_end; e++) {
		u8* site = lock_site(e);
		if (site < text || site >= text_end || *site != from)
			continue;
		text_patch(site, &to, 1);
	}
}

void smp_alt_module_add(module* mod, const char* name, s32* locks, s32* locks_end, u8* text, u8* text_end)
{
	MutexGuard guard(text_patch_mutex);
	if (!smp_alt_uniproc)
		return;
	if (num_possible_cpus() != 1) {
		auto* smp = static_cast<smp_alt_module*>(kzalloc(sizeof(smp_alt_module), GFP_KERNEL));
		// Without a record the prefixes stay: still correct, only slower.
		if (!smp)
			return;
		*smp = { mod, name, locks, locks_end, text, text_end, {} };
		pr_debug("SMP alternatives: locks %p -> %p, text %p -> %p, name %s\n\n", locks, locks_end, text,
			 text_end, name);
		list_add_tail(&smp->list, &smp_alt_modules);
	}
	lock_sites_set(locks, locks_end, text, text_end, LOCK_PREFIX_BYTE, DS_PREFIX_BYTE);
}

void smp_alt_module_del(module* mod)
{
	MutexGuard guard(text_patch_mutex);
	smp_alt_module* item;
	list_for_each_entry(item, &smp_alt_modules, list) {
		if (item->mod != mod)
			continue;
		list_del(&item->list);
		kfree(item);
		return;
	}
}

void smp_alt_enable()
{
	if (num_possible_cpus() == 1)
		panic("SMP alternatives: a second CPU with only one possible\n");
	MutexGuard guard(text_patch_mutex);
	if (!smp_alt_uniproc)
		return;
	pr_info("SMP alternatives: switching to SMP code\n");
	if (num_online_cpus() != 1)
		panic("SMP alternatives: %u CPUs online while switching\n", num_online_cpus());
	clear_cpu_cap_bit(&boot_cpu_data, X86_FEATURE_UP);
	clear_cpu_cap_bit(&per_cpu(cpu_info, 0), X86_FEATURE_UP);
	smp_alt_module* item;
	list_for_each_entry(item, &smp_alt_modules, list)
		lock_sites_set(item->locks, item->locks_end, item->text, item->text_end, DS_PREFIX_BYTE, LOCK_PREFIX_BYTE);
	smp_alt_uniproc = false;
}

int smp_alt_text_reserved(const void* start, const void* end)
{
	auto* lo = static_cast<const u8*>(start);
	auto* hi = static_cast<const u8*>(end);
	smp_alt_module* item;
	list_for_each_entry(item, &smp_alt_modules, list) {
		if (item->text > hi || item->text_end < lo)
			continue;
		for (s32* e = item->locks; e < item->locks_end; e++) {
			const u8* site = lock_site(e);
			if (site >= lo && site < hi)
				return 1;
		}
	}
	return 0;
}

// The start-up step: a kernel limited to one CPU runs unlocked.
void smp_alt_startup()
{
	if (smp_alt_noreplace)
		return;
	if (cpumask_weight(cpu_present_mask) == 1 || setup_max_cpus <= 1) {
		smp_alt_uniproc = true;
		smp_alt_module_add(nullptr, "core kernel", __smp_locks, __smp_locks_end,
				   reinterpret_cast<u8*>(_text), reinterpret_cast<u8*>(_etext));
	}
}

} // namespace tarvo
