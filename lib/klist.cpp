// Klist linking, reference drops and iteration.
#include <tarvo/bug.h>
#include <tarvo/irqflags.h>
#include <tarvo/klist.h>
#include <tarvo/lib_services.h>
#include <tarvo/sched.h>
#include <asm/processor.h>

namespace tarvo {

namespace {

constexpr unsigned long KNODE_DEAD = 1UL;

// A remover waiting for its node's release.
struct klist_waiter {
	list_links list;
	klist_node* node;
	bool woken;
};

DEFINE_SPINLOCK(klist_remove_lock); // guards klist_remove_waiters
LIST_HEAD(klist_remove_waiters);

klist* knode_klist(const klist_node* n)
{
	return reinterpret_cast<klist*>(reinterpret_cast<unsigned long>(READ_ONCE(n->owner)) & ~KNODE_DEAD);
}

bool knode_dead(const klist_node* n)
{
	return reinterpret_cast<unsigned long>(READ_ONCE(n->owner)) & KNODE_DEAD;
}

void knode_set_klist(klist_node* n, klist* k)
{
	WRITE_ONCE(n->owner, static_cast<void*>(k));
	// A node still marked dead from an earlier life would be skipped.
	WARN_ON(knode_dead(n));
}

void knode_kill(klist_node* n)
{
	WARN_ON(knode_dead(n));
	WRITE_ONCE(n->owner, reinterpret_cast<void*>(reinterpret_cast<unsigned long>(n->owner) | KNODE_DEAD));
}

klist_node* to_klist_node(list_links* l) { return list_entry(l, klist_node, link); }

void add_start(klist* k, klist_node* n)
{
	INIT_LIST_HEAD(&n->link);
	refcount_set(&n->refcount, 1);
	knode_set_klist(n, k);
	if (k->get)
		k->get(n);
}

// Called with the list lock held once the count reached zero.
void release(klist_node* n)
{
	WARN_ON(!knode_dead(n));
	list_del(&n->link);
	{
		SpinGuard guard(klist_remove_lock);
		list_links *pos, *tmp;
		list_for_each_safe(pos, tmp, &klist_remove_waiters) {
			klist_waiter* w = list_entry(pos, klist_waiter, list);
			if (w->node != n)
				continue;
			list_del(&w->list);
			smp_mb();
			WRITE_ONCE(w->woken, true);
		}
	}
	WRITE_ONCE(n->owner, static_cast<void*>(nullptr));
}

// Drops a reference under the list lock (held by the caller); true when
// it was the last, so that the caller runs put after unlocking.
bool dec_and_release(klist_node* n)
{
	if (!refcount_dec_and_test(&n->refcount))
		return false;
	release(n);
	return true;
}

void put_node(klist_node* n, bool kill)
{
	klist* k = knode_klist(n);
	void (*put)(klist_node*) = k->put;
	bool last;
	{
		SpinGuard guard(k->lock);
		if (kill)
			knode_kill(n);
		last = dec_and_release(n);
	}
	if (last && put)
		put(n);
}

template <bool Forward>
klist_node* step(klist_iter* i)
{
	klist* k = i->list;
	klist_node* last = i->cur;
	klist_node* next;
	bool released = false;
	void (*put)(klist_node*) = k->put;
	unsigned long flags;
	spin_lock_irqsave(&k->lock, flags);
	list_links* l;
	if (last) {
		l = Forward ? last->link.next : last->link.prev;
		released = dec_and_release(last);
	} else {
		l = Forward ? k->members.next : k->members.prev;
	}
	i->cur = nullptr;
	while (l != &k->members) {
		next = to_klist_node(l);
		if (!knode_dead(next)) {
			refcount_inc(&next->refcount);
			i->cur = next;
			break;
		}
		l = Forward ? l->next : l->prev;
	}
	spin_unlock_irqrestore(&k->lock, flags);
	if (released && put)
		put(last);
	return i->cur;
}

} // namespace

void klist_init(klist* k, void (*get)(klist_node*), void (*put)(klist_node*))
{
	INIT_LIST_HEAD(&k->members);
	spin_lock_init(&k->lock);
	k->get = get;
	k->put = put;
}

void klist_add_head(klist_node* n, klist* k)
{
	add_start(k, n);
	SpinGuard guard(k->lock);
	list_add(&n->link, &k->members);
}

void klist_add_tail(klist_node* n, klist* k)
{
	add_start(k, n);
	SpinGuard guard(k->lock);
	list_add_tail(&n->link, &k->members);
}

void klist_add_behind(klist_node* n, klist_node* pos)
{
	klist* k = knode_klist(pos);
	add_start(k, n);
	SpinGuard guard(k->lock);
	list_add(&n->link, &pos->link);
}

void klist_add_before(klist_node* n, klist_node* pos)
{
	klist* k = knode_klist(pos);
	add_start(k, n);
	SpinGuard guard(k->lock);
	list_add_tail(&n->link, &pos->link);
}

void klist_del(klist_node* n) { put_node(n, true); }

void klist_remove(klist_node* n)
{
	klist_waiter waiter;
	waiter.node = n;
	waiter.woken = false;
	{
		SpinGuard guard(klist_remove_lock);
		list_add(&waiter.list, &klist_remove_waiters);
	}
	klist_del(n);
	// Until the scheduler offers wait queues here, the remover yields
	// until the releaser flags it.
	while (!READ_ONCE(waiter.woken))
		cond_resched();
	smp_mb();
}

bool klist_node_attached(const klist_node* n) { return READ_ONCE(n->owner) != nullptr; }

void klist_iter_init_node(klist* k, klist_iter* i, klist_node* n)
{
	i->list = k;
	i->cur = nullptr;
	if (n && refcount_inc_not_zero(&n->refcount))
		i->cur = n;
}

void klist_iter_init(klist* k, klist_iter* i) { klist_iter_init_node(k, i, nullptr); }

klist_node* klist_next(klist_iter* i) { return step<true>(i); }

klist_node* klist_prev(klist_iter* i) { return step<false>(i); }

void klist_iter_exit(klist_iter* i)
{
	if (i->cur) {
		put_node(i->cur, false);
		i->cur = nullptr;
	}
}

} // namespace tarvo
