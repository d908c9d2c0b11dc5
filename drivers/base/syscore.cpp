// System-core operations: suspend newest first, resume oldest first,
// shutdown newest first. Suspend and resume run with interrupts off on one
// CPU and walk the list without its lock.
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/irqflags.h>
#include <tarvo/mutex.h>
#include <tarvo/printk.h>
#include <tarvo/seams/device.h>
#include <tarvo/syscore_ops.h>

namespace tarvo {

static LIST_HEAD(syscore_ops_list); // registration order; changes under syscore_ops_lock
static DEFINE_MUTEX(syscore_ops_lock);

void register_syscore_ops(syscore_ops* ops)
{
	MutexGuard guard(syscore_ops_lock);
	list_add_tail(&ops->node, &syscore_ops_list);
}

void unregister_syscore_ops(syscore_ops* ops)
{
	MutexGuard guard(syscore_ops_lock);
	list_del(&ops->node);
}

static syscore_ops* ops_of(list_links* n) { return entry_of(n, syscore_ops, node); }

int syscore_suspend()
{
	if (pm_wakeup_pending && pm_wakeup_pending())
		return -EBUSY;
	WARN_ONCE(!irqs_disabled(), "Interrupts enabled before system core suspend.\n");
	for (list_links* pos = syscore_ops_list.prev; pos != &syscore_ops_list; pos = pos->prev) {
		syscore_ops* ops = ops_of(pos);
		if (!ops->suspend)
			continue;
		if (int ret = ops->suspend()) {
			pr_err("PM: System core suspend callback %pS failed.\n", reinterpret_cast<void*>(ops->suspend));
			for (list_links* back = pos->next; back != &syscore_ops_list; back = back->next)
				if (ops_of(back)->resume)
					ops_of(back)->resume();
			return ret;
		}
		WARN_ONCE(!irqs_disabled(), "Interrupts enabled after %pS\n", reinterpret_cast<void*>(ops->suspend));
	}
	return 0;
}

void syscore_resume()
{
	WARN_ONCE(!irqs_disabled(), "Interrupts enabled before system core resume.\n");
	list_links* pos;
	list_for_each(pos, &syscore_ops_list)
	{
		syscore_ops* ops = ops_of(pos);
		if (ops->resume) {
			ops->resume();
			WARN_ONCE(!irqs_disabled(), "Interrupts enabled after %pS\n",
				  reinterpret_cast<void*>(ops->resume));
		}
	}
}

void syscore_shutdown()
{
	MutexGuard guard(syscore_ops_lock);
	for (list_links* pos = syscore_ops_list.prev; pos != &syscore_ops_list; pos = pos->prev) {
		syscore_ops* ops = ops_of(pos);
		if (!ops->shutdown)
			continue;
		if (initcall_debug)
			pr_info("PM: Calling %pS\n", reinterpret_cast<void*>(ops->shutdown));
		ops->shutdown();
	}
}

} // namespace tarvo
