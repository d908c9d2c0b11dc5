// The tracing access check: the id-mode bits must name exactly one set of
// ids (else a warning and a refusal); root with the tracing capability may
// look at a kernel thread; a task may always look at its own group.
#include <tarvo/errno.h>
#include <tarvo/pid.h>
#include <tarvo/ptrace.h>
#include <tarvo/sched.h>

#include "ktest.h"

using namespace tarvo;

KTEST(ptrace_access_check)
{
	task_struct* kthreadd = task_get_by_vpid(2);
	KEXPECT(kthreadd);
	if (!kthreadd)
		return;
	KEXPECT(ptrace_check_access(kthreadd, PT_MODE_READ) == -EPERM);
	KEXPECT(ptrace_check_access(kthreadd, PT_MODE_READ | PT_MODE_FSCREDS | PT_MODE_REALCREDS) == -EPERM);
	KEXPECT(ptrace_check_access(kthreadd, PT_MODE_READ | PT_MODE_REALCREDS) == 0);
	KEXPECT(ptrace_access_allowed(get_current(), PT_MODE_ATTACH | PT_MODE_FSCREDS));
	put_task_struct(kthreadd);
	pr_info("ptrace: access check modes as expected\n");
}
