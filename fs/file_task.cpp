// The task's side of descriptor tables: which table the current task
// uses, its descriptor limit, and the copy or share made at fork.
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fdtable.h>
#include <tarvo/sched.h>
#include <tarvo/rlimit.h>

namespace tarvo {

task_files* current_files() { return READ_ONCE(get_current()->files); }

task_files* current_files_replace(task_files* files)
{
	task_struct* t = get_current();
	task_lock(t);
	task_files* old = t->files;
	WRITE_ONCE(t->files, files);
	task_unlock(t);
	return old;
}

task_files* task_files_get(task_struct* t)
{
	task_lock(t);
	task_files* files = t->files;
	if (files)
		atomic_inc(&files->tf_users);
	task_unlock(t);
	return files;
}

unsigned long current_nofile_limit() { return task_rlimit(RLIMIT_NOFILE).cur; }

int files_copy_for_task(task_struct* child, bool share)
{
	task_files* parent = get_current()->files;
	child->files = nullptr; // the record copy's pointer is not a reference
	if (!parent)
		return 0;
	if (share) {
		atomic_inc(&parent->tf_users);
		child->files = parent;
		return 0;
	}
	task_files* copy = files_dup(parent, nullptr);
	if (IS_ERR(copy))
		return static_cast<int>(PTR_ERR(copy));
	child->files = copy;
	return 0;
}

void files_exit(task_struct* t)
{
	task_lock(t);
	task_files* files = t->files;
	WRITE_ONCE(t->files, nullptr);
	task_unlock(t);
	files_put(files);
}

} // namespace tarvo
