// Load tracking of a run queue's real-time and deadline activity: load,
// runnable and running are all 1 while a task of the class runs, so the
// utilisation approaches 1024 while the class keeps the CPU busy.
#include "pelt.h"
#include "sched.h"

namespace tarvo {

static int update_class_track(u64 now, load_track* t, int running)
{
	if (!pelt_accumulate(now, t, running, running, running))
		return 0;
	pelt_finish(t, 1);
	return 1;
}

int pelt_update_rt(u64 now, run_queue* rq, int running) { return update_class_track(now, &rq->rt_track, running); }

int pelt_update_dl(u64 now, run_queue* rq, int running) { return update_class_track(now, &rq->dl_track, running); }

int pelt_update_other(run_queue* rq)
{
	u64 now = runq_pelt_now(rq);
	const scheduling_class* c = rq->current_task->sched_class;
	int rt = c == sched_class_order[SCHED_RANK_RT] ? 1 : 0;
	int dl = c == sched_class_order[SCHED_RANK_DEADLINE] ? 1 : 0;
	return pelt_update_rt(now, rq, rt) | pelt_update_dl(now, rq, dl);
}

} // namespace tarvo
