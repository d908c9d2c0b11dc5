// The SMT policy: its values, the boot switch and what a write to the
// control file asks for. Taking threads down and up is in cpu_smt.cpp.
#include <tarvo/bug.h>
#include <tarvo/cpu.h>
#include <tarvo/cpu_smt.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/kstrtox.h>
#include <tarvo/printk.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>

namespace tarvo {

int cpu_smt_policy = CPU_SMT_ENABLED;
unsigned int cpu_smt_threads = ~0u;
unsigned int cpu_smt_thread_limit;

static const char* const smt_policy_names[] = { "on", "off", "forceoff", "notsupported", "notimplemented" };

void cpu_smt_reset()
{
	cpu_smt_policy = CPU_SMT_ENABLED;
	cpu_smt_threads = ~0u;
	cpu_smt_thread_limit = 0;
}

bool cpu_smt_possible()
{
	return cpu_smt_policy != CPU_SMT_FORCE_DISABLED && cpu_smt_policy != CPU_SMT_NOT_SUPPORTED;
}

void cpu_smt_set_threads(unsigned int threads, unsigned int max_threads)
{
	WARN_ON(!threads || threads > max_threads);
	if (max_threads == 1)
		cpu_smt_policy = CPU_SMT_NOT_SUPPORTED;
	cpu_smt_thread_limit = max_threads;
	if (cpu_smt_policy != CPU_SMT_ENABLED)
		cpu_smt_threads = 1;
	else if (threads < cpu_smt_threads)
		cpu_smt_threads = threads;
}

void cpu_smt_turn_off(bool force)
{
	if (!cpu_smt_possible())
		return;
	if (force) {
		pr_info("SMT: Force disabled\n");
		cpu_smt_policy = CPU_SMT_FORCE_DISABLED;
	} else {
		pr_info("SMT: disabled\n");
		cpu_smt_policy = CPU_SMT_DISABLED;
	}
	cpu_smt_threads = 1;
}

bool cpu_smt_may_boot(unsigned int cpu)
{
	if (cpu_smt_policy == CPU_SMT_ENABLED || cpu_smt_policy == CPU_SMT_NOT_SUPPORTED ||
	    cpu_smt_policy == CPU_SMT_NOT_IMPLEMENTED)
		return true;
	if (arch_cpu_is_primary_thread(cpu))
		return true;
	// A secondary thread is still started once, so that the processor
	// sets it up (machine checks), and refused from then on.
	return !cpumask_test_cpu(cpu, &cpus_booted_once_mask);
}

// "nosmt" turns SMT off, "nosmt=force" for good; any other value counts
// as none.
static int nosmt_param(char* value)
{
	cpu_smt_turn_off(value && !strcmp(value, "force"));
	return 0;
}
early_param("nosmt", nosmt_param);

static bool word_is(const char* buf, size_t len, const char* word)
{
	if (len && buf[len - 1] == '\n')
		len--;
	return len == strlen(word) && !strncmp(buf, word, len);
}

int smt_control_parse(const char* buf, size_t len, int policy, unsigned int limit, int* new_policy,
		      unsigned int* new_threads)
{
	if (policy == CPU_SMT_FORCE_DISABLED)
		return -EPERM;
	if (policy == CPU_SMT_NOT_SUPPORTED)
		return -ENODEV;
	if (word_is(buf, len, "on")) {
		*new_policy = CPU_SMT_ENABLED;
		*new_threads = limit;
	} else if (word_is(buf, len, "off")) {
		*new_policy = CPU_SMT_DISABLED;
		*new_threads = 1;
	} else if (word_is(buf, len, "forceoff")) {
		*new_policy = CPU_SMT_FORCE_DISABLED;
		*new_threads = 1;
	} else {
		char number[16];
		size_t n = len && buf[len - 1] == '\n' ? len - 1 : len;
		if (!n || n >= sizeof(number))
			return -EINVAL;
		memcpy(number, buf, n);
		number[n] = '\0';
		unsigned long threads;
		if (kstrtoul(number, 10, &threads))
			return -EINVAL;
		if (threads == 1)
			*new_policy = CPU_SMT_DISABLED;
		else if (threads == limit)
			*new_policy = CPU_SMT_ENABLED;
		else
			return -EINVAL;
		*new_threads = static_cast<unsigned int>(threads);
	}
	return 0;
}

int smt_control_show(char* buf)
{
	if (cpu_smt_policy == CPU_SMT_ENABLED && cpu_smt_threads != cpu_smt_thread_limit)
		return snprintf(buf, 16, "%d\n", cpu_smt_threads);
	return snprintf(buf, 32, "%s\n", smt_policy_names[cpu_smt_policy]);
}

} // namespace tarvo
