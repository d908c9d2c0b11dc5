// Removing a kernfs file while a reader is inside its show routine: the
// removal waits for that read to finish, the read returns what it
// produced, and every later operation on the still-open file gives ENODEV.
#include <tarvo/completion.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/file.h>
#include <tarvo/fcntl.h>
#include <tarvo/kernfs.h>
#include <tarvo/kthread.h>
#include <tarvo/open.h>
#include <tarvo/seq_file.h>
#include <tarvo/string.h>
#include <tarvo/sysfs.h>
#include <tarvo/timer.h>

#include "ktest.h"
#include "sysfs_files.h"

using namespace tarvo;

namespace {

DECLARE_COMPLETION(in_show);
DECLARE_COMPLETION(let_show_go);
DECLARE_COMPLETION(read_done);
DECLARE_COMPLETION(removed);
bool hold_show;

int slow_show(seq_file* sf, void*)
{
	if (hold_show) {
		hold_show = false;
		complete(&in_show);
		wait_for_completion(&let_show_go);
	}
	seq_puts(sf, "shown\n");
	return 0;
}

const kernfs_file_ops slow_ops = {.show = slow_show};

file* reader_file;
char reader_buf[32];
ssize_t reader_result;

int reader(void*)
{
	s64 pos = 0;
	reader_result = kernel_read(reader_file, reader_buf, sizeof(reader_buf) - 1, &pos);
	complete(&read_done);
	return 0;
}

kernfs_node* victim;

int remover(void*)
{
	kernfs_delete(victim);
	complete(&removed);
	return 0;
}

} // namespace

KTEST(kernfs_remove_during_read)
{
	KEXPECT(mount_sysfs_on_sys());
	kernfs_node* dir = kernfs_make_dir(sysfs_top_node, "kfs_removal", 0755, 0, 0, nullptr, nullptr);
	KEXPECT(!IS_ERR(dir));
	if (IS_ERR(dir))
		return;
	victim = kernfs_make_file(dir, "slow", 0444, 0, 0, 4096, &slow_ops, nullptr, nullptr);
	KEXPECT(!IS_ERR(victim));
	reader_file = filp_open("/sys/kfs_removal/slow", O_RDONLY, 0);
	KEXPECT(!IS_ERR(reader_file));
	if (IS_ERR(victim) || IS_ERR(reader_file))
		return;

	hold_show = true;
	KEXPECT(!IS_ERR(kthread_run(reader, nullptr, "kfs_reader")));
	wait_for_completion(&in_show);
	KEXPECT(!IS_ERR(kthread_run(remover, nullptr, "kfs_remover")));
	// The removal cannot finish while the read is inside show.
	msleep(200);
	KEXPECT(!completion_done(&removed) && !completion_done(&read_done));
	complete(&let_show_go);
	wait_for_completion(&read_done);
	wait_for_completion(&removed);
	KEXPECT(reader_result == 6 && !strcmp(reader_buf, "shown\n"));

	// Afterwards the open file only answers ENODEV; the name is gone.
	char buf[16];
	s64 pos = 0;
	KEXPECT(kernel_read(reader_file, buf, sizeof(buf), &pos) == -ENODEV);
	KEXPECT(vfs_llseek(reader_file, 0, SEEK_SET) == -ENODEV);
	close_now(reader_file);
	KEXPECT(PTR_ERR(filp_open("/sys/kfs_removal/slow", O_RDONLY, 0)) == -ENOENT);
	kernfs_delete(dir);
	pr_info("kernfs: removal waited for the reader, later operations ENODEV\n");
}
