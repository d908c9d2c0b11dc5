// The per-CPU cleanup of moved vectors: a record whose interrupt reached
// its new CPU waits on the old CPU's list until that CPU's timer finds the
// old vector no longer requested at its local APIC, then the vector is
// freed. The timer runs on the CPU whose vectors it frees.
#include <asm/apic.h>
#include <asm/hw_irq.h>
#include <tarvo/bug.h>
#include <tarvo/container_of.h>
#include <tarvo/irqflags.h>
#include <tarvo/jiffies.h>
#include <tarvo/list.h>
#include <tarvo/percpu.h>
#include <tarvo/timer.h>

namespace tarvo {

struct vector_cleanup {
	list_links head;
	timer_list timer;
};
static DEFINE_PER_CPU(vector_cleanup, vector_cleanups);

static void cleanup_init(vector_cleanup* c)
{
	if (!c->head.next)
		INIT_LIST_HEAD(&c->head);
}

static void vector_cleanup_timer(timer_list* t)
{
	vector_cleanup* c = container_of(t, vector_cleanup, timer);
	unsigned long flags;
	local_irq_save(flags);
	vector_lock_take();
	bool rearm = vector_cleanup_run(&c->head, true);
	if (rearm)
		mod_timer(&c->timer, jiffies + 1);
	vector_lock_drop();
	local_irq_restore(flags);
}

// Vector lock held.
void vector_cleanup_queue(unsigned int cpu, list_links* node)
{
	vector_cleanup* c = &per_cpu(vector_cleanups, cpu);
	cleanup_init(c);
	list_add(node, &c->head);
	if (!c->timer.function)
		timer_setup(&c->timer, vector_cleanup_timer, 0);
	if (!timer_pending(&c->timer)) {
		c->timer.expires = jiffies + 1;
		add_timer_on(&c->timer, static_cast<int>(cpu));
	}
}

// Vector lock held, on the CPU going down: every old vector goes at once.
// True when records were left behind.
bool vector_cleanup_offline(unsigned int cpu)
{
	vector_cleanup* c = &per_cpu(vector_cleanups, cpu);
	cleanup_init(c);
	(void)vector_cleanup_run(&c->head, false);
	if (c->timer.function && timer_delete(&c->timer) < 0)
		WARN_ON_ONCE(1);
	return !list_empty(&c->head);
}

} // namespace tarvo
