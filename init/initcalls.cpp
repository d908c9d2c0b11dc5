// The initcall levels: the per-level parameter pass, the calls, and the
// repairs made after each call.
#include <tarvo/bug.h>
#include <tarvo/init.h>
#include <tarvo/irqflags.h>
#include <tarvo/moduleparam.h>
#include <tarvo/preempt.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/string.h>
#include <tarvo/timekeeping.h>

namespace tarvo {

bool initcall_debug;
core_param(initcall_debug, initcall_debug, bool, 0644);

// The tables, collected by the linker. Weak so that a program without
// them (a host test) sees empty ones.
extern "C" {
extern const initcall_entry_t __initcall_start[] __attribute__((weak));
extern const initcall_entry_t __initcall0_start[] __attribute__((weak));
extern const initcall_entry_t __initcall1_start[] __attribute__((weak));
extern const initcall_entry_t __initcall2_start[] __attribute__((weak));
extern const initcall_entry_t __initcall3_start[] __attribute__((weak));
extern const initcall_entry_t __initcall4_start[] __attribute__((weak));
extern const initcall_entry_t __initcall5_start[] __attribute__((weak));
extern const initcall_entry_t __initcall6_start[] __attribute__((weak));
extern const initcall_entry_t __initcall7_start[] __attribute__((weak));
extern const initcall_entry_t __initcall_end[] __attribute__((weak));
extern const initcall_entry_t __con_initcall_start[] __attribute__((weak));
extern const initcall_entry_t __con_initcall_end[] __attribute__((weak));
}

namespace {

const char* const initcall_level_names[initcall_level_count] = {
	"pure", "core", "postcore", "arch", "subsys", "fs", "device", "late",
};

// Each level applies only its own parameters; everything else was dealt
// with at the first pass.
int ignore_unknown_bootoption(char* param, char* val, const char* doing, void* arg)
{
	return 0;
}

s64 clock_ns() { return ktime_get(); }
int caller_pid() { return task_pid_nr_current(); }

void run_table(const initcall_entry_t* begin, const initcall_entry_t* end)
{
	for (const initcall_entry_t* entry = begin; entry < end; entry++)
		run_one_initcall(initcall_from_entry(entry));
}

} // namespace

initcall_levels boot_initcall_levels()
{
	return {{__initcall0_start, __initcall1_start, __initcall2_start, __initcall3_start, __initcall4_start,
		 __initcall5_start, __initcall6_start, __initcall7_start, __initcall_end}};
}

int run_one_initcall(initcall_t fn)
{
	int count = preempt_count();
	// Initcalls run with interrupts on, except while the boot CPU runs them
	// itself before there is a first process: only a change is a fault.
	bool irqs_were_off = irqs_disabled();
	char msgbuf[64];
	s64 calltime = 0;
	void* fn_addr = reinterpret_cast<void*>(fn);

	if (initcall_debug) {
		pr_debug("calling  %pS @ %i\n", fn_addr, caller_pid());
		calltime = clock_ns();
	}

	int ret = fn();

	if (initcall_debug) {
		s64 delta = clock_ns() - calltime;
		pr_debug("initcall %pS returned %d after %lld usecs\n", fn_addr, ret, static_cast<long long>(delta / 1000));
	}

	msgbuf[0] = '\0';
	if (preempt_count() != count) {
		(void)strscpy(msgbuf, "preemption imbalance ");
		int now = preempt_count();
		if (now > count)
			preempt_count_sub(now - count);
		else
			preempt_count_add(count - now);
	}
	if (irqs_disabled() && !irqs_were_off) {
		strlcat(msgbuf, "disabled interrupts ", sizeof(msgbuf));
		local_irq_enable();
	}
	WARN(msgbuf[0], "initcall %pS returned with %s\n", fn_addr, msgbuf);
	return ret;
}

void do_initcall_levels(const initcall_levels& levels, param_table params)
{
	// The per-level passes cut their copy apart, so each takes a fresh one.
	static char command_line[command_line_size] __initdata;

	for (int level = 0; level < initcall_level_count; level++) {
		(void)strscpy(command_line, saved_command_line);
		params_parse_all(initcall_level_names[level], command_line, params.begin,
				 static_cast<unsigned int>(params.size()), static_cast<s16>(level), static_cast<s16>(level),
				 nullptr, ignore_unknown_bootoption);
		run_table(levels.bounds[level], levels.bounds[level + 1]);
	}
}

void do_initcalls()
{
	do_initcall_levels(boot_initcall_levels(), builtin_params());
}

void run_early_initcalls()
{
	run_table(__initcall_start, __initcall0_start);
}

void run_console_initcalls()
{
	for (const initcall_entry_t* entry = __con_initcall_start; entry < __con_initcall_end; entry++)
		initcall_from_entry(entry)();
}

} // namespace tarvo
