// The sysctl registry's refusals: faulty tables with one message per
// fault, duplicate names, tables below a permanently empty directory; and
// a name that comes back after its table is unregistered.
#include <tarvo/completion.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/file.h>
#include <tarvo/fs/mount.h>
#include <tarvo/fs/super.h>
#include <tarvo/kthread.h>
#include <tarvo/open.h>
#include <tarvo/poll.h>
#include <tarvo/sched.h>
#include <tarvo/sysctl.h>

#include "ktest.h"

using namespace tarvo;

namespace {

int value;
u8 small;
const unsigned int too_large = 256;

// No data, a byte handler with a word's size, a bound over 255, a bad mode,
// no handler and no name: six faults, each logged.
const sysctl_table_entry faulty[] = {
	{"no_data", nullptr, sizeof(int), 0644, proc_dointvec},
	{"wide_byte", &small, 4, 0644, proc_dou8vec_minmax},
	{"big_bound", &small, 1, 0644, proc_dou8vec_minmax, nullptr, nullptr, &too_large},
	{"exec_mode", &value, sizeof(int), 0755, proc_dointvec},
	{"no_handler", &value, sizeof(int), 0644, nullptr},
	{nullptr, &value, sizeof(int), 0644, proc_dointvec},
};

const sysctl_table_entry one[] = {
	{"x", &value, sizeof(int), 0644, proc_dointvec},
};

} // namespace

KTEST(sysctl_registry_refusals)
{
	KEXPECT(!register_sysctl("ktest_sysctl", faulty));

	sysctl_header* first = register_sysctl("ktest_sysctl/a/b", one);
	KEXPECT(first);
	KEXPECT(!register_sysctl("ktest_sysctl/a/b", one));
	// The name is free again once its table is gone.
	unregister_sysctl_table(first);
	first = register_sysctl("ktest_sysctl/a/b", one);
	KEXPECT(first);
	unregister_sysctl_table(first);

	// A file (f/x) where a directory is wanted.
	sysctl_header* file = register_sysctl("ktest_sysctl/f", one);
	KEXPECT(file);
	KEXPECT(!register_sysctl("ktest_sysctl/f/x", one));
	unregister_sysctl_table(file);

	sysctl_header* empty = register_sysctl_mount_point("ktest_sysctl/empty");
	KEXPECT(empty);
	KEXPECT(!register_sysctl("ktest_sysctl/empty", one));
	KEXPECT(!register_sysctl("ktest_sysctl/empty/below", one));
	unregister_sysctl_table(empty);
	unregister_sysctl_table(nullptr);
}

// ---- Unregistering while a handler runs ----

namespace {

DECLARE_COMPLETION(handler_entered);
DECLARE_COMPLETION(handler_release);
DECLARE_COMPLETION(unregister_done);
int slow_value = 5;
bool unregistered;
ssize_t reader_result;
mount_view* proc_mount;
sysctl_header* slow_header;

int slow_handler(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos)
{
	complete(&handler_entered);
	wait_for_completion(&handler_release);
	return proc_dointvec(e, write, buffer, length, pos);
}

const sysctl_table_entry slow_table[] = {
	{"slow", &slow_value, sizeof(int), 0644, slow_handler},
	{"plain", &slow_value, sizeof(int), 0644, proc_dointvec},
};

file* open_sysctl(const char* name)
{
	path root = {proc_mount, proc_mount->mv_root};
	return file_open_root(&root, name, O_RDONLY, 0);
}

int reader(void*)
{
	file* f = open_sysctl("sys/ktest_slow/slow");
	char text[16];
	s64 pos = 0;
	reader_result = IS_ERR(f) ? PTR_ERR(f) : kernel_read(f, text, sizeof(text), &pos);
	if (!IS_ERR(f))
		(void)filp_close(f, nullptr);
	return 0;
}

int unregisterer(void*)
{
	unregister_sysctl_table(slow_header);
	WRITE_ONCE(unregistered, true);
	complete(&unregister_done);
	return 0;
}

} // namespace

KTEST(sysctl_unregister_waits_for_handler)
{
	proc_mount = ktest::mount_type("proc");
	KEXPECT(!IS_ERR(proc_mount));
	slow_header = register_sysctl("ktest_slow", slow_table);
	KEXPECT(slow_header);
	file* held = open_sysctl("sys/ktest_slow/plain");
	KEXPECT(!IS_ERR(held));

	KEXPECT(kthread_run(reader, nullptr, "sysctl_reader") != nullptr);
	wait_for_completion(&handler_entered);
	KEXPECT(kthread_run(unregisterer, nullptr, "sysctl_unreg") != nullptr);
	schedule_timeout_uninterruptible(5);
	KEXPECT(!READ_ONCE(unregistered)); // still waiting for the handler
	complete(&handler_release);
	wait_for_completion(&unregister_done);
	KEXPECT(reader_result == 2); // "5\n"

	char text[16];
	s64 pos = 0;
	KEXPECT(kernel_read(held, text, sizeof(text), &pos) == -ENOENT);
	KEXPECT(vfs_poll(held, nullptr) == (POLLERR | POLLHUP));
	(void)filp_close(held, nullptr);
	KEXPECT(IS_ERR(open_sysctl("sys/ktest_slow/plain")));
	kern_unmount(proc_mount);
}
