// Where a task may run: the allowed-CPU rules for ordinary tasks, pinned
// tasks, kernel threads and per-CPU threads against CPUs that are active,
// only online, dying or offline; and the fallback that widens a task none
// of whose CPUs can take it.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include <tarvo/cpu.h>

#include "tarvo_host.h"

#include "kernel/sched/sched.h"

namespace tarvo {

cpumask __cpu_active_mask;

namespace {

cpumask dying;
const task_struct* per_cpu_thread;
std::string deferred_log;
int widened;

} // namespace

bool cpu_is_dying(int cpu) { return cpumask_test_cpu(static_cast<unsigned int>(cpu), &dying); }
bool kthread_test_per_cpu(task_struct* p) { return p == per_cpu_thread; }
int task_pid_nr(const task_struct* p) { return p->pid; }
int __printk_ratelimit(const char*) { return 1; }
int printk_sched_deferred(const char* fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	deferred_log += buf;
	return n;
}
void force_set_affinity(task_struct* p, const cpumask* mask)
{
	cpumask_copy(&p->allowed_cpus, mask);
	p->allowed_cpu_count = static_cast<int>(cpumask_weight(mask));
	p->effective_cpus = &p->allowed_cpus;
	widened++;
}
// The move between queues is not run here.
run_queue* cpu_rq(int) { return nullptr; }
void runq_lock(run_queue*) {}
void runq_unlock(run_queue*) {}
void runq_activate(run_queue*, task_struct*, int) {}
void runq_deactivate(run_queue*, task_struct*, int) {}
void check_wakeup_preempt(run_queue*, task_struct*, int) {}

namespace {

constexpr unsigned int kCpus = 4;

cpumask mask_of(std::initializer_list<unsigned int> cpus)
{
	cpumask m;
	cpumask_clear(&m);
	for (unsigned int c : cpus)
		cpumask_set_cpu(c, &m);
	return m;
}

// CPU 0 and 1 active, 2 online but not active (going down), 3 offline.
void describe_cpus(bool cpu2_dying)
{
	nr_cpu_ids = kCpus;
	__cpu_possible_mask = mask_of({ 0, 1, 2, 3 });
	__cpu_online_mask = mask_of({ 0, 1, 2 });
	__cpu_active_mask = mask_of({ 0, 1 });
	dying = cpu2_dying ? mask_of({ 2, 3 }) : mask_of({ 3 });
	per_cpu_thread = nullptr;
	deferred_log.clear();
	widened = 0;
}

enum class kind { user, pinned, kthread, per_cpu };

void make_task(task_struct* p, kind k, const cpumask& allowed)
{
	*p = task_struct{};
	p->allowed_cpus = allowed;
	p->effective_cpus = &p->allowed_cpus;
	p->allowed_cpu_count = static_cast<int>(cpumask_weight(&allowed));
	p->flags = k == kind::kthread || k == kind::per_cpu ? TF_KTHREAD : 0;
	p->migrate_disable_depth = k == kind::pinned ? 1 : 0;
	if (k == kind::per_cpu)
		per_cpu_thread = p;
}

} // namespace

TEST(TaskCpuAllowed, RulesByKindAndCpuState)
{
	using enum kind;
	struct row {
		const char* what;
		kind k;
		bool cpu2_dying;
		int cpu;
		bool expect;
	};
	const row rows[] = {
		{ "a task on an active CPU", user, false, 0, true },
		{ "a task on an online CPU that is not active", user, false, 2, false },
		{ "a task on an offline CPU", user, false, 3, false },
		{ "a pinned task stays on an online CPU", pinned, true, 2, true },
		{ "a pinned task not on an offline CPU", pinned, false, 3, false },
		{ "a kernel thread on an online CPU", kthread, false, 2, true },
		{ "a kernel thread not on a dying CPU", kthread, true, 2, false },
		{ "a per-CPU thread on its dying CPU", per_cpu, true, 2, true },
		{ "a per-CPU thread not on an offline CPU", per_cpu, true, 3, false },
	};
	for (const row& r : rows) {
		describe_cpus(r.cpu2_dying);
		task_struct p;
		make_task(&p, r.k, mask_of({ 0, 1, 2, 3 }));
		EXPECT_EQ(task_cpu_allowed(&p, r.cpu), r.expect) << r.what;
		// Outside the task's mask nothing is allowed.
		make_task(&p, r.k, mask_of({ 1 }));
		if (r.cpu != 1) {
			EXPECT_FALSE(task_cpu_allowed(&p, r.cpu)) << r.what << ", outside the mask";
		}
	}
}

TEST(SelectFallbackCpu, LowestAllowedCpuWithoutWidening)
{
	describe_cpus(false);
	task_struct p;
	make_task(&p, kind::user, mask_of({ 1, 2, 3 }));
	p.mm = reinterpret_cast<mm_struct*>(1);
	EXPECT_EQ(select_fallback_cpu(3, &p), 1);
	EXPECT_EQ(widened, 0);
	EXPECT_EQ(deferred_log, "");
}

TEST(SelectFallbackCpu, TaskWithNoUsableCpuIsWidened)
{
	struct row {
		const char* what;
		bool has_mm;
		const char* log;
	};
	const row rows[] = {
		{ "a process is told", true, "process 42 (worker) no longer affine to cpu3\n" },
		{ "a kernel thread is widened quietly", false, "" },
	};
	for (const row& r : rows) {
		describe_cpus(true);
		task_struct p;
		make_task(&p, r.has_mm ? kind::user : kind::kthread, mask_of({ 2, 3 }));
		p.pid = 42;
		std::snprintf(p.command_name, sizeof(p.command_name), "worker");
		p.mm = r.has_mm ? reinterpret_cast<mm_struct*>(1) : nullptr;
		EXPECT_EQ(select_fallback_cpu(3, &p), 0) << r.what;
		EXPECT_EQ(widened, 1) << r.what;
		EXPECT_TRUE(cpumask_equal(&p.allowed_cpus, cpu_possible_mask)) << r.what;
		EXPECT_EQ(deferred_log, r.log) << r.what;
	}
}

} // namespace tarvo
