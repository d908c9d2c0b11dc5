// The tracing part of a task record: who it traces, its place in its
// tracer's list, what the tracer may still do, and what a stop reports.
//
// Lock rule: the lists and `tracer_creds` change under the task-list
// lock; `message` and `last_siginfo` are written by the tracee itself
// while it enters a stop and read or changed by the tracer only while the
// tracee is frozen in it.
#pragma once

#include <tarvo/list.h>
#include <tarvo/types.h>

namespace tarvo {

struct cred;
struct ksiginfo;

struct task_trace_state {
	list_links tracees;	    // the tasks this task traces
	list_links tracee_link;	    // in the tracer's `tracees`
	const cred* tracer_creds;   // the tracer's credentials at attach (counted)
	unsigned long message;	    // event message: a new child's pid, an exit code...
	ksiginfo* last_siginfo;	    // the information of the current stop, or null
	bool dumpable_at_release;   // whether the address space was dumpable when dropped
};

} // namespace tarvo
