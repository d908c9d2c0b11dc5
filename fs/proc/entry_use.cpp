// Counted calls into an entry's routines, and the rundown that removal
// runs: new calls refused, running ones awaited, and the release routine
// of every file still open called exactly once.
//
// use_count counts the callers inside; removal adds a large negative bias,
// after which entering fails. The last caller to leave under the bias
// completes unload_done. The opener list (under unload_lock) holds the
// open files whose entry has a release routine; whoever takes an opener
// out first (close or removal) calls release, a second closer waits.
#include <tarvo/kmem_cache.h>

#include "internal.h"

namespace tarvo {

static kmem_cache* pde_opener_cache;

void proc_openers_start()
{
	pde_opener_cache = kmem_cache_create("pde_opener", sizeof(pde_opener), 0, SLAB_PANIC, nullptr);
}

pde_opener* proc_opener_alloc()
{
	return static_cast<pde_opener*>(kmem_cache_alloc_noprof(pde_opener_cache, GFP_KERNEL | __GFP_ZERO));
}

void proc_opener_free(pde_opener* op) { kmem_cache_free(pde_opener_cache, op); }

bool proc_entry_use(proc_dir_entry* e)
{
	int n = atomic_read(&e->use_count);
	while (n >= 0) {
		if (atomic_try_cmpxchg(&e->use_count, &n, n + 1))
			return true;
	}
	return false;
}

void proc_entry_unuse(proc_dir_entry* e)
{
	int before = atomic_fetch_sub(1, &e->use_count);
	if (before == PDE_REMOVAL_BIAS + 1)
		complete(e->unload_done);
}

void proc_opener_close(proc_dir_entry* e, pde_opener* op) __no_thread_safety_analysis
{
	if (op->closing) {
		// Someone else calls release; wait until they are done.
		completion done;
		init_completion(&done);
		op->closed = &done;
		spin_unlock(&e->unload_lock);
		wait_for_completion(&done);
		return;
	}
	op->closing = true;
	spin_unlock(&e->unload_lock);
	file* f = op->f;
	e->entry_ops->release(file_inode(f), f);
	spin_lock(&e->unload_lock);
	list_del(&op->link);
	completion* waiter = op->closed;
	spin_unlock(&e->unload_lock);
	if (waiter)
		complete(waiter);
	proc_opener_free(op);
}

void proc_entry_drain(proc_dir_entry* e)
{
	completion done;
	init_completion(&done);
	e->unload_done = &done;
	int before = atomic_fetch_add(PDE_REMOVAL_BIAS, &e->use_count);
	if (before != 0)
		wait_for_completion(&done);

	spin_lock(&e->unload_lock);
	while (!list_empty(&e->openers)) {
		pde_opener* op = list_first_entry(&e->openers, pde_opener, link);
		proc_opener_close(e, op);
		spin_lock(&e->unload_lock);
	}
	spin_unlock(&e->unload_lock);
	e->unload_done = nullptr;
}

} // namespace tarvo
