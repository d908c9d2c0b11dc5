// Notifier chains: ordered insertion, removal and the walks, with the
// protection each kind of chain promises.
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/notifier.h>
#include <tarvo/rcupdate.h>
#include <tarvo/rwsem.h>

namespace tarvo {

namespace {

int chain_insert(notifier_block** nl, notifier_block* n, bool unique_priority)
{
	while (*nl) {
		if (unlikely(*nl == n)) {
			WARN(true, "notifier callback %ps already registered", reinterpret_cast<void*>(n->notifier_call));
			return -EEXIST;
		}
		if (n->priority > (*nl)->priority)
			break;
		if (n->priority == (*nl)->priority && unique_priority)
			return -EBUSY;
		nl = &(*nl)->next;
	}
	n->next = *nl;
	rcu_assign_pointer(*nl, n);
	return 0;
}

int chain_remove(notifier_block** nl, notifier_block* n)
{
	while (*nl) {
		if (*nl == n) {
			rcu_assign_pointer(*nl, n->next);
			return 0;
		}
		nl = &(*nl)->next;
	}
	return -ENOENT;
}

// Calls up to nr_to_call blocks (-1: all); counts the calls made.
int call_chain(notifier_block** nl, unsigned long val, void* v, int nr_to_call, int* nr_calls)
{
	int ret = NOTIFY_DONE;
	notifier_block* nb = rcu_dereference(*nl);
	while (nb && nr_to_call) {
		// The callback may unregister itself.
		notifier_block* next_nb = rcu_dereference(nb->next);
		ret = nb->notifier_call(nb, val, v);
		if (nr_calls)
			(*nr_calls)++;
		if (ret & NOTIFY_STOP_MASK)
			break;
		nb = next_nb;
		nr_to_call--;
	}
	return ret;
}

// Forward event; on refusal, the rollback event to every block that ran
// before the one that refused.
int call_chain_robust(notifier_block** nl, unsigned long val_up, unsigned long val_down, void* v)
{
	int nr = 0;
	int ret = call_chain(nl, val_up, v, -1, &nr);
	if (ret & NOTIFY_STOP_MASK)
		(void)call_chain(nl, val_down, v, nr - 1, nullptr);
	return ret;
}

int atomic_register(atomic_notifier_head* nh, notifier_block* n, bool unique_priority)
{
	SpinIrqSaveGuard guard(nh->lock);
	return chain_insert(&nh->head, n, unique_priority);
}

int blocking_register(blocking_notifier_head* nh, notifier_block* n, bool unique_priority)
{
	down_write(&nh->rwsem);
	int ret = chain_insert(&nh->head, n, unique_priority);
	up_write(&nh->rwsem);
	return ret;
}

ATOMIC_NOTIFIER_HEAD(die_chain);

} // namespace

int atomic_notifier_chain_register(atomic_notifier_head* nh, notifier_block* n)
{
	return atomic_register(nh, n, false);
}

int atomic_notifier_chain_register_unique_prio(atomic_notifier_head* nh, notifier_block* n)
{
	return atomic_register(nh, n, true);
}

int atomic_notifier_chain_unregister(atomic_notifier_head* nh, notifier_block* n)
{
	int ret;
	{
		SpinIrqSaveGuard guard(nh->lock);
		ret = chain_remove(&nh->head, n);
	}
	// Callers running the chain may still hold n.
	synchronize_rcu();
	return ret;
}

int atomic_notifier_call_chain(atomic_notifier_head* nh, unsigned long val, void* v)
{
	RcuReadGuard rcu;
	return call_chain(&nh->head, val, v, -1, nullptr);
}

bool atomic_notifier_chain_is_empty(atomic_notifier_head* nh) { return !READ_ONCE(nh->head); }

int blocking_notifier_chain_register(blocking_notifier_head* nh, notifier_block* n)
{
	return blocking_register(nh, n, false);
}

int blocking_notifier_chain_register_unique_prio(blocking_notifier_head* nh, notifier_block* n)
{
	return blocking_register(nh, n, true);
}

// Once the write lock is ours no walk holds n any more: the caller may
// free it on return.
int blocking_notifier_chain_unregister(blocking_notifier_head* nh, notifier_block* n)
{
	down_write(&nh->rwsem);
	int ret = chain_remove(&nh->head, n);
	up_write(&nh->rwsem);
	return ret;
}

int blocking_notifier_call_chain(blocking_notifier_head* nh, unsigned long val, void* v)
{
	// An empty chain costs no lock; a block registered meanwhile may miss
	// this event, as it would had it registered a moment later.
	if (!READ_ONCE(nh->head))
		return NOTIFY_DONE;
	down_read(&nh->rwsem);
	int ret = call_chain(&nh->head, val, v, -1, nullptr);
	up_read(&nh->rwsem);
	return ret;
}

int raw_notifier_chain_register(raw_notifier_head* nh, notifier_block* n) { return chain_insert(&nh->head, n, false); }

int raw_notifier_chain_unregister(raw_notifier_head* nh, notifier_block* n) { return chain_remove(&nh->head, n); }

int raw_notifier_call_chain(raw_notifier_head* nh, unsigned long val, void* v)
{
	return call_chain(&nh->head, val, v, -1, nullptr);
}

int raw_notifier_call_chain_robust(raw_notifier_head* nh, unsigned long val_up, unsigned long val_down, void* v)
{
	return call_chain_robust(&nh->head, val_up, val_down, v);
}

int register_die_notifier(notifier_block* nb) { return atomic_notifier_chain_register(&die_chain, nb); }

int unregister_die_notifier(notifier_block* nb) { return atomic_notifier_chain_unregister(&die_chain, nb); }

int notify_die_chain(unsigned long val, const char* str, pt_regs* regs, long err, int trap, int sig)
{
	die_args args = { regs, str, err, trap, sig };
	return atomic_notifier_call_chain(&die_chain, val, &args);
}

} // namespace tarvo
