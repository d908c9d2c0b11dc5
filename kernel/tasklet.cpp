// Tasklets: deferred functions run in softirq context on the CPU that
// queued them, never on two CPUs at once, and at most once per queueing
// however often they were queued before they ran. Two softirq kinds carry
// them, each with its own per-CPU list: "TASKLET" and the high-priority "HI".
#include <tarvo/bitops.h>
#include <tarvo/bug.h>
#include <tarvo/cpuhotplug.h>
#include <tarvo/cpumask.h>
#include <tarvo/init.h>
#include <tarvo/interrupt.h>
#include <tarvo/irqflags.h>
#include <tarvo/printk.h>
#include <tarvo/smp.h>
#include <tarvo/wait_bit.h>
#include <tarvo/workqueue.h>

namespace tarvo {

// Appending is constant-time: the tail points at the head pointer while the
// list is empty, else at the last tasklet's `next`. Touched only by its own
// CPU with hard interrupts off (the dead-CPU takeover aside).
struct tasklet_list_head {
	tasklet* head;
	tasklet** tail;
};

struct alignas(64) tasklet_cpu_lists {
	tasklet_list_head normal;
	tasklet_list_head high;
};
static tasklet_cpu_lists tasklet_lists[NR_CPUS];

static void list_reset(tasklet_list_head* list)
{
	list->head = nullptr;
	list->tail = &list->head;
}

static void list_append(tasklet_list_head* list, tasklet* t)
{
	t->next = nullptr;
	*list->tail = t;
	list->tail = &t->next;
}

static tasklet_list_head* normal_list(unsigned int cpu) { return &tasklet_lists[cpu].normal; }
static tasklet_list_head* high_list(unsigned int cpu) { return &tasklet_lists[cpu].high; }

void tasklet_setup(tasklet* t, void (*callback)(tasklet* t))
{
	*t = tasklet{};
	t->callback_form = true;
	t->callback = callback;
}

void tasklet_init(tasklet* t, void (*func)(unsigned long data), unsigned long data)
{
	*t = tasklet{};
	t->func = func;
	t->data = data;
}

static void tasklet_enqueue(tasklet_list_head* (*list_of)(unsigned int cpu), tasklet* t, unsigned int kind)
{
	unsigned long flags;
	local_irq_save(flags);
	list_append(list_of(smp_processor_id()), t);
	softirq_raise_irqoff(kind);
	local_irq_restore(flags);
}

void __tasklet_schedule(tasklet* t) { tasklet_enqueue(normal_list, t, SOFTIRQ_TASKLET); }
void __tasklet_hi_schedule(tasklet* t) { tasklet_enqueue(high_list, t, SOFTIRQ_HI); }

// Whoever clears a bit wakes those waiting on the state word.
static void state_changed(tasklet* t)
{
	smp_mb__after_atomic();
	wake_up_var(&t->state);
}

static bool tasklet_take_queued_bit(tasklet* t)
{
	if (test_and_clear_bit(TASKLET_QUEUED, &t->state)) {
		state_changed(t);
		return true;
	}
	WARN_ONCE(true, "tasklet SCHED state not set: %s %pS\n", t->callback_form ? "callback" : "func",
		  t->callback_form ? reinterpret_cast<void*>(t->callback) : reinterpret_cast<void*>(t->func));
	return false;
}

void tasklet_unlock(tasklet* t)
{
	smp_mb__before_atomic();
	clear_bit(TASKLET_RUNNING, &t->state);
	state_changed(t);
}

// Sleeps uninterruptibly on the state word's hashed queue until `bit` is clear.
static void wait_for_clear_bit(tasklet* t, unsigned int bit)
{
	waitqueue_head* queue = __var_waitqueue(&t->state);
	wait_bit_entry entry;
	init_wait_var_entry(&entry, &t->state, 0);
	for (;;) {
		prepare_to_wait(queue, &entry.wq_entry, TASK_UNINTERRUPTIBLE);
		if (!test_bit(bit, &t->state))
			break;
		schedule();
	}
	finish_wait(queue, &entry.wq_entry);
}

void tasklet_unlock_wait(tasklet* t) { wait_for_clear_bit(t, TASKLET_RUNNING); }

void tasklet_unlock_spin_wait(tasklet* t)
{
	while (test_bit(TASKLET_RUNNING, &t->state))
		cpu_relax();
}

void tasklet_kill(tasklet* t)
{
	if (in_interrupt())
		pr_notice("softirq: Attempt to kill tasklet from interrupt\n");
	// Holding the queued bit keeps anybody else from queueing it.
	while (test_and_set_bit(TASKLET_QUEUED, &t->state))
		wait_for_clear_bit(t, TASKLET_QUEUED);
	tasklet_unlock_wait(t);
	(void)tasklet_take_queued_bit(t);
}

static void tasklet_call(tasklet* t)
{
	if (t->callback_form)
		t->callback(t);
	else
		t->func(t->data);
}

// The handler of both kinds.
static void tasklet_run_list(tasklet_list_head* (*list_of)(unsigned int cpu), unsigned int kind)
{
	local_irq_disable();
	tasklet_list_head* mine = list_of(smp_processor_id());
	tasklet* t = mine->head;
	list_reset(mine);
	local_irq_enable();

	while (t) {
		tasklet* next = t->next;
		if (tasklet_trylock(t)) {
			if (!atomic_read(&t->count)) {
				if (tasklet_take_queued_bit(t))
					tasklet_call(t);
				tasklet_unlock(t);
				t = next;
				continue;
			}
			tasklet_unlock(t);
		}
		// Running elsewhere or disabled: back at the tail, again next pass.
		local_irq_disable();
		list_append(list_of(smp_processor_id()), t);
		softirq_mark_pending(kind);
		local_irq_enable();
		t = next;
	}
}

// The bottom-half workqueue's items of the same level run first.
static void tasklet_softirq()
{
	wq_softirq_run(0);
	tasklet_run_list(normal_list, SOFTIRQ_TASKLET);
}

static void tasklet_hi_softirq()
{
	wq_softirq_run(1);
	tasklet_run_list(high_list, SOFTIRQ_HI);
}

// Runs on a live CPU once `dead_cpu` is gone and can no longer touch its lists.
static void take_list(tasklet_list_head* dead, tasklet_list_head* mine, unsigned int kind)
{
	if (dead->head) {
		*mine->tail = dead->head;
		mine->tail = dead->tail;
		list_reset(dead);
	}
	softirq_raise_irqoff(kind);
}

int softirq_take_tasklets(unsigned int dead_cpu)
{
	wq_softirq_cpu_dead(dead_cpu);
	unsigned int cpu = smp_processor_id();
	local_irq_disable();
	take_list(normal_list(dead_cpu), normal_list(cpu), SOFTIRQ_TASKLET);
	take_list(high_list(dead_cpu), high_list(cpu), SOFTIRQ_HI);
	local_irq_enable();
	return 0;
}

// A dead CPU's tasklets go to the CPU that sees it gone; CPUs already up
// have nothing to set up. Installed before the softirq threads start.
static int __init tasklet_hotplug_init()
{
	(void)__cpuhp_setup_state(CPUHP_SOFTIRQ_DEAD, "softirq:dead", false, nullptr, softirq_take_tasklets);
	return 0;
}
early_initcall(tasklet_hotplug_init);

void softirq_start_up()
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		list_reset(normal_list(cpu));
		list_reset(high_list(cpu));
	}
	softirq_register_handler(SOFTIRQ_TASKLET, tasklet_softirq);
	softirq_register_handler(SOFTIRQ_HI, tasklet_hi_softirq);
}

} // namespace tarvo
