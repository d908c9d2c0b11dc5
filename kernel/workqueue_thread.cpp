// The threads of workqueue workers: kernel threads, held asleep until the
// pool has attached the worker, bound to the pool's CPU for per-CPU pools,
// and marked as workers so that the scheduler reports their blocking and
// waking.
#include <tarvo/err.h>
#include <tarvo/kthread.h>
#include <tarvo/sched.h>

#include "workqueue_internal.h"

namespace tarvo {

task_struct* wq_thread_create(int (*fn)(void* arg), void* arg, int cpu, int nice, const char* name)
{
	task_struct* p = kthread_create_on_node(fn, arg, -1, "%s", name);
	if (IS_ERR(p))
		return p;
	if (cpu >= 0)
		kthread_bind(p, static_cast<unsigned int>(cpu));
	p->flags |= TF_WQ_WORKER;
	set_user_nice(p, nice);
	return p;
}

void wq_thread_start(task_struct* task) { (void)wake_up_process(task); }

u64 wq_thread_cpu_time(task_struct* task) { return READ_ONCE(task->fair.total_runtime); }

int task_pid_of(task_struct* task) { return task ? task->pid : 0; }

} // namespace tarvo
