// The open sets of file nodes: which instances are open, how many still
// await release, and the 1024 hashed mutexes that guard them. Removal uses
// them to release every instance of a node that goes away.
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/slab.h>

#include "kernfs_internal.h"

namespace tarvo {

namespace {

constexpr unsigned int KERNFS_LOCK_BITS = 10;
constexpr u64 KERNFS_LOCK_HASH_MUL = 0x61C8864680B583EBull;

mutex* kernfs_locks;

} // namespace

mutex* open_file_mutex(const kernfs_node* kn)
{
	const u64 h = reinterpret_cast<u64>(kn) * KERNFS_LOCK_HASH_MUL;
	return &kernfs_locks[h >> (64 - KERNFS_LOCK_BITS)];
}


// Calls release once per instance; the node's open-file mutex held.
void kernfs_call_release(kernfs_node* kn, kernfs_open_instance* of)
{
	if (of->released)
		return;
	kn->file.ops->release(of);
	of->released = true;
	kn->file.open_set->unreleased_count--;
}

static void free_open_set(rcu_head* head) { kfree(entry_of(head, kernfs_open_set, rcu)); }

int kernfs_join_open_set(kernfs_node* kn, kernfs_open_instance* of)
{
	MutexGuard guard(*open_file_mutex(kn));
	kernfs_open_set* on = kn->file.open_set;
	if (!on) {
		on = static_cast<kernfs_open_set*>(kzalloc(sizeof(kernfs_open_set), GFP_KERNEL));
		if (!on)
			return -ENOMEM;
		on->event_seq = 1;
		init_waitqueue_head(&on->poll);
		INIT_LIST_HEAD(&on->instances);
		rcu_assign_pointer(kn->file.open_set, on);
	}
	list_add_tail(&of->link, &on->instances);
	if (kn->flags & KERNFS_HAS_RELEASE)
		on->unreleased_count++;
	return 0;
}

void kernfs_forget_instance(kernfs_node* kn, kernfs_open_instance* of, bool failed_open)
{
	MutexGuard guard(*open_file_mutex(kn));
	kernfs_open_set* on = kn->file.open_set;
	if (!on)
		return;
	if (kn->flags & KERNFS_HAS_RELEASE) {
		WARN_ON_ONCE(of->released == failed_open);
		if (failed_open)
			on->unreleased_count--;
	}
	if (of->mapped)
		on->mapped_count--;
	list_del(&of->link);
	if (list_empty(&on->instances)) {
		WRITE_ONCE(kn->file.open_set, nullptr);
		call_rcu(&on->rcu, free_open_set);
	}
}

bool kernfs_needs_revoke(kernfs_node* kn)
{
	if (kernfs_kind_of(kn) != KERNFS_FILE)
		return false;
	MutexGuard guard(*open_file_mutex(kn));
	kernfs_open_set* on = kn->file.open_set;
	return on && (on->mapped_count || on->unreleased_count);
}

void kernfs_revoke_open_files(kernfs_node* kn)
{
	if (kernfs_kind_of(kn) != KERNFS_FILE)
		return;
	MutexGuard guard(*open_file_mutex(kn));
	kernfs_open_set* on = kn->file.open_set;
	if (!on)
		return;
	kernfs_open_instance* of;
	list_for_each_entry(of, &on->instances, link) {
		if (of->mapped) {
			of->mapped = false;
			on->mapped_count--;
		}
		if (kn->flags & KERNFS_HAS_RELEASE)
			kernfs_call_release(kn, of);
	}
	WARN_ON_ONCE(on->mapped_count || on->unreleased_count);
}

void kernfs_open_start_up()
{
	constexpr size_t count = size_t(1) << KERNFS_LOCK_BITS;
	kernfs_locks = static_cast<mutex*>(kmalloc_array(count, sizeof(mutex), GFP_KERNEL));
	BUG_ON(!kernfs_locks);
	for (size_t i = 0; i < count; i++)
		__mutex_init(&kernfs_locks[i], "&kernfs_locks->open_file_mutex[count]", nullptr);
}

} // namespace tarvo
