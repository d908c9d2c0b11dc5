// Run-time text patching in the image: a static call retargeted live, many
// times, while the other CPUs call it in a loop; and the bytes that
// start-up patching left at the alternative sites of a few features.
#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <asm/page_types.h>
#include <asm/processor.h>
#include <asm/static_call.h>
#include <asm/text_patch.h>
#include <tarvo/clocksource.h>
#include <tarvo/cpumask.h>
#include <tarvo/preempt.h>
#include <tarvo/sched.h>
#include <tarvo/smp.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>

#include "ktest.h"

using namespace tarvo;

namespace {

noinline long probe_one() { return 1; }
noinline long probe_two() { return 2; }

} // namespace

DEFINE_STATIC_CALL(patch_probe, probe_one);

namespace {

struct loop_state {
	bool stop;
	unsigned int running;
	unsigned int done;
	unsigned long calls[NR_CPUS];
	unsigned long seen[NR_CPUS][3];	// returns of 0, 1, 2
	unsigned long wrong;
};

// Under multi-threaded emulation a CPU that translates code on a page can
// race with another CPU's write to that page and go on running what it
// translated before the write. The callers' loop and the patcher's own
// check therefore sit on pages of their own: the check's page is written
// by the patcher but translated by no other CPU.
#define ON_ITS_OWN_PAGE __attribute__((aligned(PAGE_SIZE))) noinline

// The patcher's check of the site it has just retargeted.
ON_ITS_OWN_PAGE long call_probe_here() { return static_call(patch_probe)(); }

// Runs from a cross-CPU call with interrupts off: serves the calls that
// the patcher's synchronisations send here, or it would never finish.
ON_ITS_OWN_PAGE void call_in_loop(void* arg)
{
	auto* s = static_cast<loop_state*>(arg);
	unsigned int cpu = smp_processor_id();
	__atomic_add_fetch(&s->running, 1, __ATOMIC_RELAXED);
	while (!__atomic_load_n(&s->stop, __ATOMIC_ACQUIRE)) {
		long v = static_call(patch_probe)();
		if (v < 0 || v > 2)
			__atomic_add_fetch(&s->wrong, 1, __ATOMIC_RELAXED);
		else
			s->seen[cpu][v]++;
		s->calls[cpu]++;
		smp_call_function_ipi_handler();
	}
	__atomic_add_fetch(&s->done, 1, __ATOMIC_RELEASE);
}

void expect_tramp_jumps_to(const void* func)
{
	auto* t = reinterpret_cast<const u8*>(&STATIC_CALL_TRAMP(patch_probe));
	s32 rel;
	memcpy(&rel, t + 1, 4);
	KEXPECT(t[0] == JMP32_OPCODE);
	KEXPECT(t + 5 + rel == func);
	KEXPECT(!memcmp(t + 5, STATIC_CALL_SIGNATURE, 3));
}

} // namespace

KTEST(text_patch_static_call)
{
	KEXPECT(static_call(patch_probe)() == 1);
	expect_tramp_jumps_to(reinterpret_cast<void*>(probe_one));
	static_call_update(patch_probe, probe_two);
	KEXPECT(static_call(patch_probe)() == 2);
	expect_tramp_jumps_to(reinterpret_cast<void*>(probe_two));
	// The shared routine that returns 0.
	static_call_update(patch_probe, &__static_call_return0);
	KEXPECT(static_call(patch_probe)() == 0);
	static_call_update(patch_probe, probe_one);
	KEXPECT(static_call(patch_probe)() == 1);

	// The other CPUs loop with interrupts off, serving only cross-CPU
	// calls: this task must not be woken onto one of them after a sleep
	// on the text lock, and a change of clock source, which stops the
	// machine, must wait until they are released.
	migrate_disable();
	clocksource_list_lock();
	static loop_state s;
	s = {};
	cpumask others;
	preempt_disable();
	unsigned int self = smp_processor_id();
	cpumask_copy(&others, cpu_online_mask);
	cpumask_clear_cpu(self, &others);
	unsigned int callers = cpumask_weight(&others);
	smp_call_function_many(&others, call_in_loop, &s, false);
	preempt_enable();
	while (__atomic_load_n(&s.running, __ATOMIC_RELAXED) < callers)
		cpu_relax();

	constexpr int updates = 200;
	unsigned long before = text_patch_emulated, replaced_before = text_patch_spurious;
	for (int i = 0; i < updates; i++) {
		bool two = i & 1;
		static_call_update(patch_probe, two ? probe_two : probe_one);
		KEXPECT(call_probe_here() == (two ? 2 : 1));
	}
	__atomic_store_n(&s.stop, true, __ATOMIC_RELEASE);
	while (__atomic_load_n(&s.done, __ATOMIC_ACQUIRE) < callers)
		cpu_relax();
	clocksource_list_unlock();
	migrate_enable();

	KEXPECT(s.wrong == 0);
	unsigned int cpu;
	for_each_cpu(cpu, &others) {
		KEXPECT(s.seen[cpu][1] > 0);
		KEXPECT(s.seen[cpu][2] > 0);
		KEXPECT(s.seen[cpu][0] == 0);
	}
	unsigned long total = 0;
	for_each_cpu(cpu, &others) total += s.calls[cpu];
	pr_info("text patch: %d live updates, %u CPUs calling, %lu calls, %lu emulated at the breakpoint, %lu after "
		"the change\n",
		updates, callers, total, text_patch_emulated - before, text_patch_spurious - replaced_before);
	if (callers)
		KEXPECT(text_patch_emulated > before);
}

namespace {

struct named_feature {
	const char* name;
	unsigned int feature;
};

const named_feature shown_features[] = {
	{ "smap", X86_FEATURE_SMAP },
	{ "rdtscp", X86_FEATURE_RDTSCP },
	{ "erms", X86_FEATURE_ERMS },
};

} // namespace

// The host side disassembles these lines and compares them with the
// image's own bytes.
KTEST(alt_sites)
{
	for (const named_feature& f : shown_features) {
		const alt_record* found = nullptr;
		for (const alt_record* a = __alt_instructions; a < __alt_instructions_end && !found; a++)
			if (a->feature == f.feature && !(a->flags & ALT_FLAG_NOT))
				found = a;
		KEXPECT(found);
		if (!found)
			continue;
		const u8* site = alt_site(found);
		char hex[3 * ALT_MAX_SITE + 1];
		size_t n = 0;
		for (unsigned int i = 0; i < found->site_len; i++)
			n += snprintf(hex + n, sizeof(hex) - n, "%s%02x", i ? " " : "", site[i]);
		pr_info("alt site %s %s at %px len %u: %s\n", f.name, boot_cpu_has(f.feature) ? "present" : "absent",
			site, found->site_len, hex);
	}
}

// The LOCK-prefix sites: all unlocked on a kernel limited to one CPU, all
// locked otherwise; a locked instruction still counts right either way.
KTEST(smp_lock_sites)
{
	unsigned int locked = 0, unlocked = 0, other = 0;
	for (s32* e = __smp_locks; e < __smp_locks_end; e++) {
		u8 b = *lock_site(e);
		locked += b == LOCK_PREFIX_BYTE;
		unlocked += b == DS_PREFIX_BYTE;
		other += b != LOCK_PREFIX_BYTE && b != DS_PREFIX_BYTE;
	}
	KEXPECT(locked + unlocked > 0);
	KEXPECT(other == 0);
	KEXPECT(smp_alt_uniproc ? locked == 0 : unlocked == 0);
	bool reserved = +__smp_locks < +__smp_locks_end &&
			smp_alt_text_reserved(lock_site(__smp_locks), lock_site(__smp_locks) + 1);
	pr_info("lock sites: %u locked, %u unlocked, one CPU: %s, reserved: %s\n", locked, unlocked,
		smp_alt_uniproc ? "yes" : "no", reserved ? "yes" : "no");
	unsigned long n = 0;
	for (int i = 0; i < 100; i++)
		asm volatile(LOCK_PREFIX "incq %0" : "+m"(n) : : "cc");
	KEXPECT(n == 100);
}
