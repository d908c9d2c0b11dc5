// The fair class's queue operations on one run queue: the counts of
// queued, runnable, delayed and idle-policy tasks after enqueue, dequeue,
// delayed dequeue, wake-up of a delayed task, the pick that completes a
// delayed dequeue and a dequeue for saving; the weight sums with them.
//
// The core operations the class calls are recorded here instead of acting
// on a real CPU: this fixture is the run queue's whole world.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kernel/sched/fair_signals.h"
#include "kernel/sched/sched.h"

namespace tarvo {

unsigned long jiffies;

namespace {

run_queue fixture_rq;
int resched_requests;

} // namespace

// CPU 0 is the class fixture's; the placement tests describe the others.
extern run_queue placement_rqs[8];
run_queue* cpu_rq(int cpu) { return cpu == 0 ? &fixture_rq : &placement_rqs[cpu]; }
run_queue* this_rq() { return &fixture_rq; }
void resched_running(run_queue*) { resched_requests++; }
void check_wakeup_preempt(run_queue*, task_struct*, int) {}
void runq_update_clock(run_queue*) {}
run_queue* task_runq_lock(task_struct*, unsigned long*) { return &fixture_rq; }
void task_runq_unlock(run_queue*, task_struct*, unsigned long) {}
void set_affinity_common(task_struct*, affinity_request*) {}
int set_cpus_allowed_ptr(task_struct*, const cpumask*) { return 0; }

namespace {

struct fair_class_fixture : ::testing::Test {
	std::vector<std::unique_ptr<task_struct>> tasks;
	run_queue* rq = &fixture_rq;

	void SetUp() override
	{
		fixture_rq = run_queue{};
		fair_rq_init(&rq->fair);
		INIT_LIST_HEAD(&rq->fair_tasks);
		rq->capacity = 1024;
		rq->task_clock = 1000000;
		resched_requests = 0;
	}

	task_struct* make_task(int nice, unsigned int policy = POLICY_NORMAL)
	{
		tasks.push_back(std::make_unique<task_struct>());
		task_struct* p = tasks.back().get();
		p->policy = policy;
		p->nice_prio = nice_to_prio(nice);
		p->sched_class = &fair_class;
		p->fair.load.weight = static_cast<u64>(fair_nice_weights[nice + 20]) << 10;
		p->fair.load.weight_inverse = fair_nice_inverses[nice + 20];
		RB_CLEAR_NODE(&p->fair.tree_node);
		INIT_LIST_HEAD(&p->fair.task_link);
		fair_init_entity_avg(&p->fair);
		return p;
	}

	void enqueue(task_struct* p, int flags = ENQUEUE_WAKEUP)
	{
		fair_class.enqueue(rq, p, flags);
		p->queue_state = TASK_QUEUED;
	}

	bool dequeue(task_struct* p, int flags)
	{
		bool left = fair_class.dequeue(rq, p, flags);
		if (left)
			p->queue_state = TASK_NOT_QUEUED;
		return left;
	}

	void make_current(task_struct* p)
	{
		rq->current_task = p;
		fair_class.set_next(rq, p, true);
	}

	// Runs the current task for `ns` of task-clock time.
	void run(u64 ns)
	{
		rq->task_clock += ns;
		fair_update_curr(rq);
	}

	void check_counts()
	{
		const fair_rq& q = rq->fair;
		u32 queued = 0, delayed = 0, idle = 0;
		u64 weight = 0;
		s64 tree_weight = 0;
		for (auto& t : tasks) {
			if (!t->fair.queued)
				continue;
			queued++;
			delayed += t->fair.delayed;
			idle += t->policy == POLICY_IDLE;
			weight += t->fair.load.weight;
			if (&t->fair != q.curr)
				tree_weight += static_cast<s64>(fair_entity_weight(&t->fair));
		}
		EXPECT_EQ(q.nr_entities, queued);
		EXPECT_EQ(q.nr_tasks, queued);
		EXPECT_EQ(q.nr_delayed, delayed);
		EXPECT_EQ(q.nr_runnable, queued - delayed);
		EXPECT_EQ(q.nr_idle_tasks, idle);
		EXPECT_EQ(q.nr_idle_entities, idle);
		EXPECT_EQ(rq->nr_queued, queued);
		EXPECT_EQ(q.load.weight, weight);
		EXPECT_EQ(q.avg_weight, tree_weight);
	}
};

TEST_F(fair_class_fixture, EnqueueAndSleepWhileEligible)
{
	task_struct* a = make_task(0);
	task_struct* b = make_task(0);
	task_struct* c = make_task(5, POLICY_IDLE);
	enqueue(a);
	enqueue(b);
	enqueue(c);
	check_counts();

	make_current(a);
	check_counts();
	// Fresh off the pick it is at the average: eligible, so it leaves.
	EXPECT_TRUE(dequeue(a, DEQUEUE_SLEEP));
	EXPECT_FALSE(a->fair.queued);
	check_counts();
	EXPECT_EQ(rq->fair.nr_idle_tasks, 1u);
}

TEST_F(fair_class_fixture, IneligibleSleeperIsDelayedUntilWokenOrPicked)
{
	task_struct* a = make_task(0);
	task_struct* b = make_task(0);
	enqueue(a);
	enqueue(b);
	make_current(a);
	run(30000000); // far past its share: ineligible
	EXPECT_FALSE(fair_entity_eligible(&rq->fair, &a->fair));

	EXPECT_FALSE(dequeue(a, DEQUEUE_SLEEP));
	EXPECT_TRUE(a->fair.queued);
	EXPECT_TRUE(a->fair.delayed);
	EXPECT_EQ(a->queue_state, TASK_QUEUED);
	check_counts();

	// Woken before the pick reached it: back among the runnable.
	fair_class.enqueue(rq, a, ENQUEUE_WAKEUP | ENQUEUE_DELAYED | ENQUEUE_NOCLOCK);
	EXPECT_FALSE(a->fair.delayed);
	check_counts();

	// Delayed again; this time the pick meets it and completes the dequeue.
	EXPECT_FALSE(dequeue(a, DEQUEUE_SLEEP));
	check_counts();
	fair_class.put_prev(rq, a, nullptr);
	rq->current_task = nullptr;
	for (int i = 0; i < 4 && a->fair.queued; i++) {
		task_struct* next = fair_class.pick(rq);
		ASSERT_NE(next, nullptr);
		if (next == b && a->fair.queued) {
			// b runs until a's turn would come.
			make_current(b);
			run(30000000);
			fair_class.put_prev(rq, b, nullptr);
			rq->current_task = nullptr;
		}
	}
	EXPECT_FALSE(a->fair.queued);
	EXPECT_FALSE(a->fair.delayed);
	EXPECT_EQ(a->queue_state, TASK_NOT_QUEUED);
	EXPECT_LE(a->fair.lag, 0) << "a waited out its ineligibility: no positive lag";
	check_counts();
}

TEST_F(fair_class_fixture, DelayedTaskRemovedForSavingKeepsCountsRight)
{
	task_struct* a = make_task(0);
	task_struct* b = make_task(3);
	enqueue(a);
	enqueue(b);
	make_current(a);
	run(40000000);
	EXPECT_FALSE(dequeue(a, DEQUEUE_SLEEP));
	fair_class.put_prev(rq, a, nullptr);
	check_counts();
	// A priority change takes the delayed task out and puts it back.
	EXPECT_TRUE(dequeue(a, DEQUEUE_SAVE | DEQUEUE_NOCLOCK));
	check_counts();
	EXPECT_TRUE(a->fair.deadline_is_relative);
	enqueue(a, ENQUEUE_RESTORE | ENQUEUE_NOCLOCK);
	check_counts();
}

TEST_F(fair_class_fixture, DequeueWithoutSleepKeepsTheRemainingRequest)
{
	task_struct* a = make_task(0);
	task_struct* b = make_task(0);
	enqueue(a);
	enqueue(b);
	u64 request = a->fair.vdeadline - a->fair.vtime;
	EXPECT_TRUE(dequeue(a, DEQUEUE_SAVE | DEQUEUE_NOCLOCK));
	enqueue(a, ENQUEUE_RESTORE | ENQUEUE_NOCLOCK);
	EXPECT_EQ(a->fair.vdeadline - a->fair.vtime, request);
	check_counts();
}

TEST_F(fair_class_fixture, ReweightScalesTheRequest)
{
	task_struct* a = make_task(0);
	task_struct* b = make_task(0);
	enqueue(a);
	enqueue(b);
	u64 avg = fair_avg_vtime(&rq->fair);
	s64 request = static_cast<s64>(a->fair.vdeadline - avg);
	fair_weight w = { static_cast<u64>(fair_nice_weights[25]) << 10, fair_nice_inverses[25] };
	fair_class.reweight(rq, a, &w);
	EXPECT_EQ(a->fair.load.weight, w.weight);
	EXPECT_EQ(a->fair.load.weight_inverse, w.weight_inverse);
	s64 scaled = static_cast<s64>(a->fair.vdeadline - fair_avg_vtime(&rq->fair));
	EXPECT_NEAR(static_cast<double>(scaled), static_cast<double>(request) * 1024 / 335,
		    static_cast<double>(request) / 50);
	check_counts();
}

TEST_F(fair_class_fixture, ChargingAlwaysRunningTaskNeverReschedulesAlone)
{
	task_struct* a = make_task(0);
	enqueue(a);
	make_current(a);
	for (int i = 0; i < 100; i++)
		run(1000000);
	EXPECT_EQ(resched_requests, 0);
	EXPECT_EQ(a->fair.total_runtime, 100u * 1000000);
	// A nice-0 entity's virtual time runs at real time.
	task_struct* b = make_task(0);
	enqueue(b);
	u64 v0 = a->fair.vtime;
	run(5000000);
	EXPECT_EQ(a->fair.vtime - v0, 5000000u);
	EXPECT_GT(resched_requests, 0);
}

} // namespace
} // namespace tarvo
