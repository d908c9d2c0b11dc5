// CPU hot-plug through its files and its registration interface: every
// secondary CPU goes offline and back through its "online" file; the state
// list; an injected failure on either side of "cpu:bringup" and on the way
// down leaves the CPU where it was; the refusals of the files; a state
// registered while CPUs run reaches each of them, follows a CPU down and
// up, and a registration whose start-up fails leaves nothing behind.
#include <tarvo/cpu.h>
#include <tarvo/cpuhotplug.h>
#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/container_of.h>
#include <tarvo/hlist.h>
#include <tarvo/kstrtox.h>
#include <tarvo/printk.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/suspend.h>
#include <tarvo/workqueue.h>

#include "ktest.h"
#include "sysfs_files.h"

using namespace tarvo;

namespace {

ssize_t cpu_file_write(unsigned int cpu, const char* file, const char* text)
{
	char path[64];
	snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%u/%s", cpu, file);
	return write_text(path, text);
}

// The file's number, or a negative error.
long cpu_file_number(unsigned int cpu, const char* file)
{
	char path[64], buf[16];
	snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%u/%s", cpu, file);
	ssize_t n = read_text(path, buf, sizeof(buf));
	if (n < 0)
		return n;
	return simple_strtol(buf, nullptr, 10);
}

bool cpu_online(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_online_mask); }

// Where a CPU stands, in all the places that say it.
bool cpu_is(unsigned int cpu, bool online)
{
	long state = cpu_file_number(cpu, "hotplug/state");
	long file = cpu_file_number(cpu, "online");
	bool ok = cpu_online(cpu) == online && cpumask_test_cpu(cpu, cpu_active_mask) == online &&
		  // An offline CPU stays in the dying set until it comes up again.
		  (!online || !cpumask_test_cpu(cpu, cpu_dying_mask)) && state == (online ? CPUHP_ONLINE : CPUHP_OFFLINE) &&
		  file == (online ? 1 : 0);
	if (!ok)
		pr_info("cpuhp: cpu%u online %d state %ld file %ld\n", cpu, cpu_online(cpu), state, file);
	return ok;
}

void states_listed()
{
	static char buf[4096];
	ssize_t n = read_text("/sys/devices/system/cpu/hotplug/states", buf, sizeof(buf));
	KEXPECT(n > 0);
	if (n <= 0)
		return;
	const char* want[] = { "  0: offline\n", " 86: cpu:bringup\n", "145: cpu:teardown\n", "235: sched:active\n",
			       "236: online\n" };
	for (const char* line : want)
		KEXPECT(strstr(buf, line));
}

// Each secondary CPU goes offline and comes back; the boot CPU has no
// "online" file.
void each_cpu_off_and_on()
{
	KEXPECT(cpu_file_number(0, "online") == -ENOENT);
	unsigned int cpu;
	for_each_cpu(cpu, cpu_present_mask) {
		if (cpu == 0)
			continue;
		KEXPECT(cpu_file_write(cpu, "online", "0\n") == 2);
		KEXPECT(cpu_is(cpu, false));
		KEXPECT(cpu_file_write(cpu, "online", "1\n") == 2);
		KEXPECT(cpu_is(cpu, true));
	}
}

struct fail_case {
	int state;
	bool going_up; // the failure hits the walk up (else down)
};

// A failing step turns the walk around: the CPU ends where it started and
// the injection is used up.
void injected_failures(unsigned int cpu)
{
	constexpr fail_case cases[] = {
		{ CPUHP_TIMERS_PREPARE, true },	     // the controlling CPU's side
		{ CPUHP_AP_WORKQUEUE_ONLINE, true }, // the CPU's own thread, after it runs
		{ CPUHP_AP_SMPBOOT_THREADS, false }, // the CPU's own thread, going down
		{ CPUHP_TEARDOWN_CPU, false },	     // stopping the CPU
	};
	char text[16];
	for (const fail_case& c : cases) {
		KEXPECT(cpu_file_write(cpu, "online", c.going_up ? "0" : "1") >= 0);
		snprintf(text, sizeof(text), "%d", c.state);
		KEXPECT(cpu_file_write(cpu, "hotplug/fail", text) > 0);
		KEXPECT(cpu_file_write(cpu, "online", c.going_up ? "1" : "0") == -EAGAIN);
		KEXPECT(cpu_is(cpu, !c.going_up));
		KEXPECT(cpu_file_number(cpu, "hotplug/fail") == -1);
		// And the next try goes through.
		KEXPECT(cpu_file_write(cpu, "online", c.going_up ? "1" : "0") > 0);
		KEXPECT(cpu_is(cpu, c.going_up));
	}
	KEXPECT(cpu_file_write(cpu, "online", "1") > 0);
}

struct refusal {
	const char* file;
	const char* text;
	int error;
};

void refusals(unsigned int cpu)
{
	constexpr refusal cases[] = {
		{ "hotplug/target", "1", -EINVAL },    // only "offline" and "online"
		{ "hotplug/target", "x", -EINVAL },    // not a number
		{ "hotplug/fail", "90", -EINVAL },     // the interrupts-off band
		{ "hotplug/fail", "237", -EINVAL },    // no such state
		{ "hotplug/fail", "-2", -EINVAL },     // no such state
		{ "hotplug/fail", "4", -EINVAL },      // no callbacks
		{ "hotplug/fail", "61", -EINVAL },     // behind the running CPU
	};
	for (const refusal& r : cases) {
		ssize_t got = cpu_file_write(cpu, r.file, r.text);
		if (got != r.error)
			pr_info("cpuhp: %s <- %s gave %ld\n", r.file, r.text, static_cast<long>(got));
		KEXPECT(got == r.error);
	}
	KEXPECT(cpu_file_write(cpu, "hotplug/fail", "-1") == 2);
	KEXPECT(cpu_file_number(cpu, "hotplug/fail") == -1);
}

// The boot CPU stays, and with every secondary CPU offline the last one
// cannot go either.
void last_cpu_stays()
{
	// The boot CPU has no "online" file; its target cannot take it down.
	KEXPECT(cpu_file_write(0, "hotplug/target", "0") == -EBUSY);
	KEXPECT(cpu_online(0));
	unsigned int cpu;
	for_each_cpu(cpu, cpu_present_mask)
		if (cpu != 0)
			KEXPECT(cpu_file_write(cpu, "online", "0") == 1);
	KEXPECT(num_online_cpus() == 1);
	KEXPECT(cpu_file_write(0, "hotplug/target", "0") == -EBUSY);
	KEXPECT(cpu_online(0));
	for_each_cpu(cpu, cpu_present_mask)
		if (cpu != 0)
			KEXPECT(cpu_file_write(cpu, "online", "1") == 1);
}

// --- Registration --------------------------------------------------------------------

int calls_up[NR_CPUS];
int calls_down[NR_CPUS];
int fail_on_cpu = -1;

int count_up(unsigned int cpu)
{
	if (static_cast<int>(cpu) == fail_on_cpu)
		return -EIO;
	calls_up[cpu]++;
	return 0;
}

int count_down(unsigned int cpu)
{
	calls_down[cpu]++;
	return 0;
}

void counts_clear()
{
	memset(calls_up, 0, sizeof(calls_up));
	memset(calls_down, 0, sizeof(calls_down));
}

// The number of CPUs whose count is n.
unsigned int cpus_counted(const int* calls, int n)
{
	unsigned int count = 0;
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (cpumask_test_cpu(cpu, cpu_present_mask) && calls[cpu] == n)
			count++;
	return count;
}

// A state registered on either side follows CPU 1 down and up.
void registered_state_follows(int range)
{
	counts_clear();
	int state = __cpuhp_setup_state(range, "ktest:counted", true, count_up, count_down);
	KEXPECT(state >= range);
	if (state < range)
		return;
	KEXPECT(cpus_counted(calls_up, 1) == num_online_cpus());
	KEXPECT(cpu_file_write(1, "online", "0") == 1);
	KEXPECT(calls_down[1] == 1 && cpus_counted(calls_down, 0) == cpumask_weight(cpu_present_mask) - 1);
	KEXPECT(cpu_file_write(1, "online", "1") == 1);
	KEXPECT(calls_up[1] == 2);
	__cpuhp_remove_state(state, true);
	KEXPECT(cpus_counted(calls_down, 1) + 1 == cpumask_weight(cpu_present_mask) && calls_down[1] == 2);
}

void registration()
{
	registered_state_follows(CPUHP_BP_PREPARE_DYN);
	registered_state_follows(CPUHP_AP_ONLINE_DYN);

	// Fixed states: taken ones and those at the ends are refused.
	KEXPECT(__cpuhp_setup_state(CPUHP_AP_ACTIVE, "ktest:taken", false, count_up, nullptr) == -EBUSY);
	KEXPECT(__cpuhp_setup_state(CPUHP_OFFLINE, "ktest:end", false, count_up, nullptr) == -EINVAL);
	KEXPECT(__cpuhp_setup_state(CPUHP_ONLINE, "ktest:end", false, count_up, nullptr) == -EINVAL);

	// A start-up failing on CPU 2 is undone on the CPUs before it, and
	// the slot is free again.
	counts_clear();
	fail_on_cpu = 2;
	int first = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "ktest:fails", true, count_up, count_down);
	fail_on_cpu = -1;
	KEXPECT(first == -EIO);
	KEXPECT(calls_up[0] == 1 && calls_up[1] == 1 && calls_down[0] == 1 && calls_down[1] == 1);
	KEXPECT(calls_up[3] == 0 && calls_down[2] == 0);
	int again = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "ktest:again", false, count_up, nullptr);
	KEXPECT(again >= CPUHP_AP_ONLINE_DYN);
	if (again >= CPUHP_AP_ONLINE_DYN)
		__cpuhp_remove_state(again, false);
}

// --- Multi-instance ------------------------------------------------------------------

struct instance {
	hlist_node node;
	int id;
	int up;
	int down;
	bool fails;
};

instance* instance_of(hlist_node* node) { return container_of(node, instance, node); }

int instance_up(unsigned int cpu, hlist_node* node)
{
	instance* i = instance_of(node);
	if (i->fails && cpu == 1)
		return -EIO;
	i->up++;
	return 0;
}

int instance_down(unsigned int, hlist_node* node)
{
	instance_of(node)->down++;
	return 0;
}

// Three instances, the last failing on CPU 1 as it comes up: the two
// that had run there are undone and CPU 1 stays offline.
void multi_instance()
{
	int state = __cpuhp_setup_state_multi(CPUHP_AP_ONLINE_DYN, "ktest:multi", true, instance_up, instance_down);
	KEXPECT(state >= CPUHP_AP_ONLINE_DYN);
	if (state < CPUHP_AP_ONLINE_DYN)
		return;
	static instance inst[3];
	for (int i = 0; i < 3; i++) {
		inst[i] = instance{};
		inst[i].id = i;
		KEXPECT(__cpuhp_state_add_instance(state, &inst[i].node, true) == 0);
		KEXPECT(inst[i].up == static_cast<int>(num_online_cpus()));
	}
	KEXPECT(cpu_file_write(1, "online", "0") == 1);
	for (instance& i : inst)
		i = instance{ i.node, i.id, 0, 0, i.id == 0 };
	// The head of the list is the last one added: instance 0 runs third.
	KEXPECT(cpu_file_write(1, "online", "1") == -EIO);
	KEXPECT(!cpu_online(1));
	KEXPECT(inst[2].up == 1 && inst[2].down == 1 && inst[1].up == 1 && inst[1].down == 1);
	KEXPECT(inst[0].up == 0 && inst[0].down == 0);
	inst[0].fails = false;
	KEXPECT(cpu_file_write(1, "online", "1") == 1);
	for (instance& i : inst)
		KEXPECT(__cpuhp_state_remove_instance(state, &i.node, true) == 0);
	__cpuhp_remove_state(state, true);
}

} // namespace

KTEST(cpuhp)
{
	KEXPECT(mount_sysfs_on_sys());
	KEXPECT(cpumask_weight(cpu_present_mask) >= 4);
	states_listed();
	each_cpu_off_and_on();
	refusals(1);
	injected_failures(1);
	last_cpu_stays();
	registration();
	multi_instance();
	pr_info("cpuhp: %u CPUs online\n", num_online_cpus());
}

namespace {

bool all_online()
{
	unsigned int cpu;
	for_each_cpu(cpu, cpu_present_mask)
		if (cpu == 0 ? !cpu_online(0) : !cpu_is(cpu, true))
			return false;
	return true;
}

long freeze_then_thaw(void*)
{
	KEXPECT(cpu_freeze_others(-1) == 0);
	KEXPECT(num_online_cpus() == 1 && cpu_online(0));
	// Blocked until the thaw.
	KEXPECT(cpu_bring_up(1, CPUHP_ONLINE) == -EBUSY);
	cpu_thaw_others();
	return 0;
}

long shut_down_others(void*)
{
	cpu_shutdown_others(0);
	return 0;
}

} // namespace

// Power transitions: hot-plug requests wait out a prepared suspend; a
// freeze takes every CPU but the boot CPU down and the thaw brings them
// back; after hibernation an offline CPU is brought up.
KTEST(cpuhp_power)
{
	KEXPECT(mount_sysfs_on_sys());
	KEXPECT(pm_notifier_call_chain(PM_SUSPEND_PREPARE) == 0);
	KEXPECT(cpu_file_write(2, "online", "0") == -EBUSY);
	KEXPECT(pm_notifier_call_chain(PM_POST_SUSPEND) == 0);
	// Below the device model, as a resume finds it.
	KEXPECT(cpu_take_down(2, CPUHP_OFFLINE) == 0);
	KEXPECT(!cpu_online(2));
	KEXPECT(cpu_hibernate_up(2) == 0);
	KEXPECT(cpu_online(2));

	KEXPECT(work_on_cpu(0, freeze_then_thaw, nullptr) == 0);
	KEXPECT(all_online());
	KEXPECT(cpu_file_write(1, "online", "0") == 1);
	KEXPECT(cpu_file_write(1, "online", "1") == 1);
	KEXPECT(all_online());
}

// Before reboot: every other CPU goes down for good.
KTEST(cpuhp_shutdown)
{
	KEXPECT(work_on_cpu(0, shut_down_others, nullptr) == 0);
	KEXPECT(num_online_cpus() == 1 && cpu_online(0));
	KEXPECT(cpu_bring_up(1, CPUHP_ONLINE) == -EBUSY);
}

