// The badness score by which an out-of-memory kill chooses its victim and
// which /proc/<pid>/oom_score shows.
#include <tarvo/bitops.h>
#include <tarvo/mm_lifecycle.h>
#include <tarvo/mmzone.h>
#include <tarvo/oom.h>
#include <tarvo/sched.h>
#include <tarvo/seams/swap.h>
#include <tarvo/signal_types.h>
#include <tarvo/vm_area.h>

namespace tarvo {

unsigned long oom_total_pages()
{
	long swap = &total_swap_pages ? READ_ONCE(total_swap_pages) : 0;
	return totalram_pages() + (swap > 0 ? static_cast<unsigned long>(swap) : 0);
}

static unsigned long counter_pages(const mm_struct* mm, int which)
{
	long v = READ_ONCE(mm->rss[which]);
	return v > 0 ? static_cast<unsigned long>(v) : 0;
}

// A vfork child runs in its parent's space until it execs or exits.
static bool in_vfork(task_struct* task, mm_struct* mm)
{
	task_struct* parent = READ_ONCE(task->parent);
	return READ_ONCE(task->vfork_completion) && parent && READ_ONCE(parent->mm) == mm;
}

long oom_task_score(task_struct* task, unsigned long total_pages)
{
	if ((task->flags & TF_KTHREAD) || task->tgid == 1)
		return OOM_SCORE_EXEMPT;
	mm_struct* mm = get_task_mm(task);
	if (!mm)
		return OOM_SCORE_EXEMPT;
	signal_group* sg = task->sig.signal;
	long adj = sg ? READ_ONCE(sg->oom_score_adj) : 0;
	long points = OOM_SCORE_EXEMPT;
	if (adj != -1000 && !test_bit(mmf::oom_skip, &mm->flags) && !in_vfork(task, mm)) {
		points = long(counter_pages(mm, MM_FILEPAGES) + counter_pages(mm, MM_ANONPAGES) +
			      counter_pages(mm, MM_SHMEMPAGES) + counter_pages(mm, MM_SWAPENTS) +
			      READ_ONCE(mm->pgtables_bytes) / 4096);
		points += adj * long(total_pages / 1000);
	}
	mmput(mm);
	return points;
}

} // namespace tarvo
