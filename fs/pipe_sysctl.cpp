// The pipe settings under /proc/sys/fs: the largest size an unprivileged
// user may give a pipe and the per-user slot limits.
#include <tarvo/compiler.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/pipe_fs_i.h>
#include <tarvo/sysctl.h>

namespace tarvo {

namespace {

// A written size is stored rounded as a pipe size would be; one that
// rounds to nothing (above 2^31) is refused.
int pipe_max_size_handler(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos)
{
	if (!write)
		return proc_douintvec(e, write, buffer, length, pos);
	unsigned int value = READ_ONCE(pipe_max_size);
	sysctl_table_entry parsed = *e;
	parsed.data = &value;
	int err = proc_douintvec(&parsed, write, buffer, length, pos);
	if (err)
		return err;
	unsigned int rounded = pipe_size_round(value);
	if (!rounded)
		return -EINVAL;
	WRITE_ONCE(pipe_max_size, rounded);
	return 0;
}

const sysctl_table_entry fs_pipe_sysctls[] = {
	{"pipe-max-size", &pipe_max_size, sizeof(unsigned int), 0644, pipe_max_size_handler},
	{"pipe-user-pages-hard", &pipe_user_pages_hard, sizeof(unsigned long), 0644, proc_doulongvec_minmax},
	{"pipe-user-pages-soft", &pipe_user_pages_soft, sizeof(unsigned long), 0644, proc_doulongvec_minmax},
};

int __init pipe_sysctl_init()
{
	register_sysctl_init("fs", fs_pipe_sysctls);
	return 0;
}
fs_initcall(pipe_sysctl_init);

} // namespace

} // namespace tarvo
