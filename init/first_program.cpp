// The end of pid 1's start-up: the console as descriptors 0, 1 and 2, the
// root file system, and the first user program: the rdinit= program
// ("/init"), else the init= program, else the first of the usual places
// that runs.
#include <tarvo/pid.h>
#include <tarvo/fs.h>
#include <tarvo/binfmts.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/initramfs.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/file.h>
#include <tarvo/open.h>
#include <tarvo/fdtable.h>
#include <tarvo/mnt_idmap.h>
#include <tarvo/namei.h>
#include <tarvo/sched.h>

namespace tarvo {

namespace {

void open_initial_console()
{
	// The boot task had no descriptor table to pass on: pid 1 gets its own.
	task_struct* self = get_current();
	if (!self->files) {
		task_files* files = files_alloc();
		if (!IS_ERR_OR_NULL(files))
			self->files = files;
	}
	file* f = filp_open("/dev/console", O_RDWR, 0);
	if (IS_ERR(f)) {
		pr_err("Warning: unable to open an initial console.\n");
		return;
	}
	for (int i = 0; i < 3; i++) {
		int fd = get_unused_fd_flags(0);
		if (fd >= 0)
			fd_install(static_cast<unsigned int>(fd), file_take_ref(f));
	}
	fput(f);
}

// Whether name exists and the caller may execute it.
bool may_execute(const char* name)
{
	path p;
	if (kern_path(name, LK_FOLLOW, &p))
		return false;
	bool ok = inode_permission(&nop_mnt_idmap, d_inode(p.p_dentry), MAY_EXEC) == 0;
	path_put(&p);
	return ok;
}

int exec_first_program(const char* path)
{
	first_argv[0] = path;
	pr_info("Run %s as init process\n", path);
	pr_debug("  with arguments:\n");
	for (const char* const* p = first_argv; *p; p++)
		pr_debug("    %s\n", *p);
	pr_debug("  with environment:\n");
	for (const char* const* p = first_envp; *p; p++)
		pr_debug("    %s\n", *p);
	return kernel_exec_program(path, first_argv, first_envp);
}

int try_first_program(const char* path)
{
	int ret = exec_first_program(path);
	if (ret && ret != -ENOENT)
		pr_err("Starting init: %s exists but couldn't execute it (error %d)\n", path, ret);
	return ret;
}

} // namespace


void start_first_program()
{
	// The first program leads its own session and process group.
	(void)session_create();
	open_initial_console();
	if (rdinit_command && !may_execute(rdinit_command)) {
		rdinit_command = nullptr;
		prepare_root_mount();
	}
	if (rdinit_command) {
		int ret = exec_first_program(rdinit_command);
		if (!ret)
			exec_enter_user_mode();
		pr_err("Failed to execute %s (error %d)\n", rdinit_command, ret);
	}
	if (init_command) {
		int ret = exec_first_program(init_command);
		if (!ret)
			exec_enter_user_mode();
		panic("Requested init %s failed (error %d).", init_command, ret);
	}
	static const char* const usual[] = {"/sbin/init", "/etc/init", "/bin/init", "/bin/sh"};
	for (const char* path : usual)
		if (!try_first_program(path))
			exec_enter_user_mode();
	panic("No working init found.  Try passing init= option to kernel. "
	      "See the Tarvo guide to the init program for guidance.");
}

} // namespace tarvo
