// A reaped task's process directory goes with it: rounds of create, look
// up /proc/<pid> (or read a file inside it), exit and reap leave the counts
// of dentries and inodes where they were, so nothing keeps the pid record.
#include <tarvo/fs.h> // before errno.h: it declares ENOPARAM itself
#include <tarvo/completion.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/exit.h>
#include <tarvo/file.h>
#include <tarvo/fs/dentry.h>
#include <tarvo/fs/inode.h>
#include <tarvo/namei.h>
#include <tarvo/open.h>
#include <tarvo/sched.h>
#include <tarvo/sched_fork.h>
#include <tarvo/sprintf.h>

#include "ktest.h"

namespace tarvo {

namespace {

int waits_then_exits(void* arg)
{
	wait_for_completion(static_cast<completion*>(arg));
	return 0;
}

struct cache_counts {
	long dentries;
	long inodes;
};

cache_counts count_caches()
{
	dentry_state_record d{};
	dentry_state_refresh(&d);
	long i[7];
	inode_state_refresh(i);
	return {d.nr_dentry, i[0]};
}

// How a round touches the child's directory while the child lives.
enum class touch { directory, stat_file };

bool one_round(const path* root, touch how)
{
	completion go;
	init_completion(&go);
	int nr = kernel_thread_create(waits_then_exits, &go, "ktest-procreap", SIGCHLD);
	if (nr <= 0)
		return false;
	char name[32];
	bool seen;
	if (how == touch::directory) {
		snprintf(name, sizeof(name), "%d", nr);
		path found;
		seen = vfs_path_lookup(root->p_dentry, root->p_mount, name, 0, &found) == 0;
		if (seen)
			path_put(&found);
	} else {
		snprintf(name, sizeof(name), "%d/stat", nr);
		file* f = file_open_root(root, name, O_RDONLY, 0);
		seen = !IS_ERR(f);
		if (seen) {
			char text[512];
			s64 pos = 0;
			seen = kernel_read(f, text, sizeof(text), &pos) > 0;
			__fput_sync(f);
		}
	}
	complete(&go);
	int status = 0;
	return child_wait_by_number(nr, &status) == nr && status == 0 && seen;
}

} // namespace

KTEST(proc_pid_dir_reaped_with_task)
{
	constexpr int ROUNDS = 64;
	file_system_type* type = get_fs_type("proc");
	KEXPECT(type != nullptr);
	if (!type)
		return;
	mount_view* mnt = kern_mount(type);
	KEXPECT(!IS_ERR(mnt));
	if (IS_ERR(mnt))
		return;
	path root = {mnt, mnt->mv_root};
	const struct {
		const char* what;
		touch how;
	} cases[] = {{"directory", touch::directory}, {"stat file", touch::stat_file}};
	for (const auto& c : cases) {
		bool ok = one_round(&root, c.how); // the first round may fill caches of its own
		cache_counts before = count_caches();
		for (int r = 0; r < ROUNDS && ok; r++)
			ok = one_round(&root, c.how);
		cache_counts after = count_caches();
		KEXPECT(ok);
		pr_info("proc reap: %s: dentries %ld -> %ld, inodes %ld -> %ld after %d rounds\n", c.what,
			before.dentries, after.dentries, before.inodes, after.inodes, ROUNDS);
		// Anything per round would show as at least ROUNDS more.
		KEXPECT(after.dentries < before.dentries + ROUNDS / 4);
		KEXPECT(after.inodes < before.inodes + ROUNDS / 4);
	}
	kern_unmount(mnt);
}

} // namespace tarvo
