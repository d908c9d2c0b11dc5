// Small per-process files beside the status files: the auxiliary vector,
// the personality word, the out-of-memory score and the processor-specific
// status.
#include <tarvo/elf.h>
#include <tarvo/errno.h>
#include <tarvo/mm_lifecycle.h>
#include <tarvo/oom.h>
#include <tarvo/sched.h>
#include <tarvo/seq_file.h>
#include <tarvo/vm_area.h>

#include "proc_pid.h"

namespace tarvo {

// The vector exec gave the program, as raw pairs up to and including the
// first zero key.
int proc_auxv_show(seq_file* m, pid_namespace*, pid*, task_struct* task)
{
	mm_struct* mm;
	if (int err = proc_task_mm_checked(task, PROC_ACCESS_READ | PROC_ACCESS_FSCREDS, &mm))
		return err;
	size_t words = 0;
	constexpr size_t capacity = sizeof(mm->saved_auxv) / sizeof(mm->saved_auxv[0]);
	while (words + 2 <= capacity) {
		words += 2;
		if (mm->saved_auxv[words - 2] == AT_NULL)
			break;
	}
	seq_write(m, mm->saved_auxv, words * sizeof(mm->saved_auxv[0]));
	mmput(mm);
	return 0;
}

// Every task runs with the plain personality: nothing changes the word yet.
int proc_personality_show(seq_file* m, pid_namespace*, pid*, task_struct* task)
{
	if (!proc_may_access(task, PROC_ACCESS_ATTACH | PROC_ACCESS_FSCREDS))
		return -EPERM;
	seq_printf(m, "%08x\n", 0u);
	return 0;
}

// The badness scaled to 0..1000 of total memory, with the adjustment's
// range folded in: (badness * 1000 / total + 1000) * 2 / 3.
int proc_oom_score_show(seq_file* m, pid_namespace*, pid*, task_struct* task)
{
	unsigned long total = oom_total_pages();
	long badness = oom_task_score(task, total);
	unsigned long shown = 0;
	if (badness != OOM_SCORE_EXEMPT && total) {
		long scaled = (badness * 1000 / long(total) + 1000) * 2 / 3;
		shown = scaled > 0 ? static_cast<unsigned long>(scaled) : 0;
	}
	seq_printf(m, "%lu\n", shown);
	return 0;
}

// The processor-specific status holds the time since the task last used
// the wide vector registers, on processors that have them; no such stamp is
// kept here, so like a processor without them there is nothing to report.
int proc_arch_status_show(seq_file*, pid_namespace*, pid*, task_struct*) { return 0; }

} // namespace tarvo
