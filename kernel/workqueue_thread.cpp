// The threads of workqueue workers: made directly by the task creator, held
// stopped until the pool has attached the worker, and marked as workers so
// that the scheduler reports their blocking and waking.
#include <tarvo/err.h>
#include <tarvo/sched.h>
#include <tarvo/sched_fork.h>

#include "workqueue_internal.h"

namespace tarvo {

task_struct* wq_thread_create(int (*fn)(void* arg), void* arg, int nice, const char* name)
{
	clone_request request{};
	request.flags = CL_SHARE_VM | CL_UNTRACED;
	request.is_kernel_thread = 1;
	request.name = name;
	request.entry = fn;
	request.entry_arg = arg;
	task_struct* p = task_create(nullptr, 0, -1, &request);
	if (IS_ERR(p))
		return p;
	p->flags |= TF_WQ_WORKER;
	set_user_nice(p, nice);
	return p;
}

void wq_thread_start(task_struct* task) { start_new_task(task); }

u64 wq_thread_cpu_time(task_struct* task) { return READ_ONCE(task->fair.total_runtime); }

int task_pid_of(task_struct* task) { return task ? task->pid : 0; }

} // namespace tarvo
