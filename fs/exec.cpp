// Program execution up to the point where a format handler accepts the
// file: the handler registry, the `bprm` record, the argument and
// environment strings with their limits, the handler search with its
// interpreter hand-over, and the execve/execveat calls.
//
// The strings are staged in a kernel buffer that stands for the top of
// the new stack (bprm::arg_buf); setup_arg_pages copies them into the new
// address space once it is in force. The limits and the order of the
// strings are those of the stack itself.
// The file layer first: its context header names ENOPARAM itself.
#include <tarvo/fs.h>
#include <asm/hw_breakpoint.h>
#include <asm/ptrace.h>
#include <asm/spec_ctrl_task.h>
#include <tarvo/ptrace.h>
#include <tarvo/init.h>
#include <asm/syscall.h>
#include <asm/uaccess.h>
#include <tarvo/kthread.h>
#include <tarvo/binfmts.h>
#include <tarvo/bug.h>
#include <tarvo/cred.h>
#include <tarvo/exit.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/mm_lifecycle.h>
#include <tarvo/printk.h>
#include <tarvo/rwlock.h>
#include <tarvo/sched.h>
#include <tarvo/rlimit.h>
#include <tarvo/signal.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/syscalls.h>
#include <tarvo/sysctl.h>
#include <tarvo/util.h>
#include <tarvo/vm_area.h>
#include <tarvo/vmalloc.h>

#include "binfmt_internal.h"
#include "exec_vfs.h"

namespace tarvo {

namespace {

constexpr int AT_FDCWD = -100;
constexpr u32 AT_SYMLINK_NOFOLLOW = 0x100;
constexpr u32 AT_EMPTY_PATH = 0x1000;
constexpr u64 STACK_LIMIT_DEFAULT = 8 * 1024 * 1024;

list_links binfmt_list = LIST_HEAD_INIT(binfmt_list);
DEFINE_RWLOCK(binfmt_list_lock);

bool fatal_pending() { return fatal_signal_pending(get_current()); }

} // namespace

void __register_binfmt(binfmt* fmt, bool insert)
{
	write_lock(&binfmt_list_lock);
	if (insert)
		list_add(&fmt->link, &binfmt_list);
	else
		list_add_tail(&fmt->link, &binfmt_list);
	write_unlock(&binfmt_list_lock);
}

void unregister_binfmt(binfmt* fmt)
{
	write_lock(&binfmt_list_lock);
	list_del(&fmt->link);
	write_unlock(&binfmt_list_lock);
}

long exec_user_string_len(u64 addr)
{
	char chunk[256];
	u64 len = 0;
	while (len <= MAX_ARG_STRLEN) {
		unsigned long left = copy_from_user(chunk, reinterpret_cast<const void*>(addr + len), sizeof(chunk));
		unsigned long got = sizeof(chunk) - left;
		const void* nul = memchr(chunk, 0, got);
		if (nul)
			return static_cast<long>(len + (static_cast<const char*>(nul) - chunk) + 1);
		if (left)
			return -EFAULT;
		len += got;
	}
	return MAX_ARG_STRLEN + 1;
}

int suid_dumpable;

namespace {

const sysctl_table_entry fs_exec_sysctls[] = {
	{"suid_dumpable", &suid_dumpable, sizeof(int), 0644, proc_dointvec_minmax, nullptr, SYSCTL_ZERO, SYSCTL_TWO},
};

int exec_sysctl_init()
{
	register_sysctl_init("fs", fs_exec_sysctls);
	return 0;
}
fs_initcall(exec_sysctl_init);

} // namespace

// Scripts are offered a file before ELF.
static int exec_formats_init()
{
	__register_binfmt(&script_format, false);
	__register_binfmt(&elf_format, false);
	return 0;
}
core_initcall(exec_formats_init);

// ---- Files ---------------------------------------------------------------------

void exec_file_allow_write(file* f)
{
	if (f)
		exec_vfs_allow_write(f);
}

void exec_file_close(file* f)
{
	if (!f)
		return;
	exec_file_allow_write(f);
	exec_vfs_put(f);
}

file* open_exec(const char* name) { return exec_vfs_open(AT_FDCWD, name, 0); }

// ---- The record ------------------------------------------------------------------

namespace {

void bprm_destroy(bprm* b)
{
	exec_locks_release(b);
	if (b->new_mm)
		mm_teardown(b->new_mm);
	if (b->new_cred)
		abort_creds(b->new_cred);
	exec_file_close(b->exec_file);
	exec_file_close(b->next_interpreter);
	exec_vfs_put(b->exec_for_interp);
	if (b->real_name != b->display_name)
		kfree(b->real_name);
	kfree(b->fd_path);
	vfree(b->arg_buf);
	kfree(b);
}

bprm* bprm_create(int fd, const char* name, u32 at_flags)
{
	if (at_flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
		return static_cast<bprm*>(ERR_PTR(-EINVAL));
	file* f = exec_vfs_open(fd, name, at_flags);
	if (IS_ERR(f))
		return static_cast<bprm*>(static_cast<void*>(f));
	auto* b = static_cast<bprm*>(kzalloc(sizeof(bprm), GFP_KERNEL));
	if (!b) {
		exec_file_close(f);
		return static_cast<bprm*>(ERR_PTR(-ENOMEM));
	}
	b->exec_file = f;
	b->exec_fd = -1;
	if (fd == AT_FDCWD || name[0] == '/') {
		b->display_name = name;
	} else {
		b->fd_path = name[0] ? kasprintf(GFP_KERNEL, "/dev/fd/%d/%s", fd, name)
				     : kasprintf(GFP_KERNEL, "/dev/fd/%d", fd);
		if (!name[0])
			b->flags |= BPRM_COMM_FROM_ENTRY;
		if (!b->fd_path) {
			bprm_destroy(b);
			return static_cast<bprm*>(ERR_PTR(-ENOMEM));
		}
		if (exec_vfs_fd_cloexec(fd))
			b->name_flags |= BPRM_NAME_INACCESSIBLE;
		b->display_name = b->fd_path;
	}
	b->real_name = b->display_name;
	b->new_mm = mm_alloc_fresh();
	if (!b->new_mm) {
		bprm_destroy(b);
		return static_cast<bprm*>(ERR_PTR(-ENOMEM));
	}
	rlimit_pair lim = task_rlimit(RLIMIT_STACK);
	b->stack_limit = {lim.cur, lim.max};
	b->arg_top = EXEC_STACK_TOP - 8;
	return b;
}

// The string budget: a quarter of the stack limit, at most 6 MiB, at least
// 128 KiB, pointers included. The staging buffer covers it.
int bprm_check_stack_limits(bprm* b)
{
	u64 limit = b->stack_limit.cur / 4;
	if (limit > 0x600000)
		limit = 0x600000;
	if (limit < 0x20000)
		limit = 0x20000;
	if (b->argc < 0 || b->envc < 0)
		return -E2BIG;
	u64 ptr_size = (static_cast<u64>(b->argc > 1 ? b->argc : 1) + static_cast<u64>(b->envc)) * 8;
	if (ptr_size >= limit)
		return -E2BIG;
	if (b->arg_top < limit - ptr_size)
		return -E2BIG;
	b->arg_floor = b->arg_top + ptr_size - limit;
	b->arg_buf_len = EXEC_STACK_TOP - b->arg_floor;
	b->arg_buf = static_cast<u8*>(vmalloc(b->arg_buf_len));
	return b->arg_buf ? 0 : -ENOMEM;
}

u8* staged(bprm* b, u64 addr) { return b->arg_buf + (addr - b->arg_floor); }

// Room for len bytes below arg_top; E2BIG past the budget.
int push_room(bprm* b, u64 len)
{
	if (len > b->arg_top - b->arg_floor)
		return -E2BIG;
	b->arg_top -= len;
	return 0;
}

int count_user_strings(const char* const* uarr)
{
	if (!uarr)
		return 0;
	for (int i = 0;; i++) {
		u64 p;
		if (get_user_u64(&p, reinterpret_cast<const u64*>(uarr + i)))
			return -EFAULT;
		if (!p)
			return i;
		if (IS_ERR_VALUE(p))
			return -EFAULT;
		if (i == MAX_ARG_STRINGS)
			return -E2BIG;
		if (fatal_pending())
			return -ERESTARTNOHAND;
		cond_resched();
	}
}

int count_kernel_strings(const char* const* arr)
{
	int i = 0;
	while (arr && arr[i])
		i++;
	return i;
}

int copy_user_strings(bprm* b, int count, const char* const* uarr)
{
	for (int i = count - 1; i >= 0; i--) {
		u64 p;
		if (get_user_u64(&p, reinterpret_cast<const u64*>(uarr + i)) || IS_ERR_VALUE(p))
			return -EFAULT;
		const char* ustr = reinterpret_cast<const char*>(p);
		long slen = exec_user_string_len(p);
		if (slen < 0)
			return static_cast<int>(slen);
		u64 len = static_cast<u64>(slen);
		if (len > MAX_ARG_STRLEN)
			return -E2BIG;
		if (int err = push_room(b, len))
			return err;
		if (fatal_pending())
			return -ERESTARTNOHAND;
		if (copy_from_user(staged(b, b->arg_top), ustr, len))
			return -EFAULT;
		// The string may have changed since it was measured.
		staged(b, b->arg_top)[len - 1] = '\0';
		cond_resched();
	}
	return 0;
}

int copy_kernel_strings(bprm* b, int count, const char* const* arr)
{
	for (int i = count - 1; i >= 0; i--) {
		if (int err = copy_string_kernel(arr[i], b))
			return err;
		if (fatal_pending())
			return -ERESTARTNOHAND;
		cond_resched();
	}
	return 0;
}

} // namespace

int copy_string_kernel(const char* str, bprm* b)
{
	u64 len = strnlen(str, MAX_ARG_STRLEN) + 1;
	if (len > MAX_ARG_STRLEN)
		return -E2BIG;
	if (int err = push_room(b, len))
		return err;
	memcpy(staged(b, b->arg_top), str, len);
	return 0;
}

int remove_arg_zero(bprm* b)
{
	if (b->argc == 0)
		return 0;
	u64 end = EXEC_STACK_TOP;
	u64 p = b->arg_top;
	while (p < end && *staged(b, p))
		p++;
	if (p >= end)
		return -EFAULT;
	b->arg_top = p + 1;
	b->argc--;
	return 0;
}

int bprm_change_interp(const char* name, bprm* b)
{
	if (b->real_name != b->display_name)
		kfree(b->real_name);
	b->real_name = kstrdup(name, GFP_KERNEL);
	return b->real_name ? 0 : -ENOMEM;
}

// Handlers are built in (no module references to move).
void set_binfmt(binfmt* fmt) { get_current()->mm->exec_format = fmt; }

// ---- The handler search ----------------------------------------------------------

namespace {

bool printable(u8 c) { return (c >= ' ' && c <= '~') || c == '\t' || c == '\n'; }

int binfmt_search(bprm* b)
{
	memset(b->header_buf, 0, sizeof(b->header_buf));
	long n = exec_vfs_read(b->exec_file, b->header_buf, sizeof(b->header_buf), 0);
	if (n < 0)
		return static_cast<int>(n);
	int result = -ENOENT;
	read_lock(&binfmt_list_lock);
	binfmt* fmt;
	list_for_each_entry(fmt, &binfmt_list, link) {
		read_unlock(&binfmt_list_lock);
		result = fmt->load(b);
		read_lock(&binfmt_list_lock);
		if (result != -ENOEXEC || (b->flags & BPRM_COMMITTED))
			break;
	}
	read_unlock(&binfmt_list_lock);
	// No module can be requested in this build: an unknown format ends
	// here, printable header or not.
	(void)printable;
	return result;
}

int bprm_run(bprm* b)
{
	task_struct* task = get_current();
	// No tracer attaches between the look at the tracer and the new
	// credentials.
	if (mutex_lock_interruptible(&task->sig.signal->cred_guard_mutex))
		return -ERESTARTNOINTR;
	b->cred_guard_held = true;
	b->new_cred = cred_prepare_for_exec();
	if (!b->new_cred)
		return -ENOMEM;
	// The new image starts on the CPU the scheduler prefers for it.
	exec_balance();
	int result = 0;
	for (int pass = 0;; pass++) {
		result = binfmt_search(b);
		if (result < 0 || !b->next_interpreter)
			break;
		if (pass == BINFMT_MAX_PASSES - 1) {
			result = -ELOOP;
			break;
		}
		exec_file_close(b->exec_file);
		b->exec_file = b->next_interpreter;
		b->next_interpreter = nullptr;
	}
	// The old image is gone: the process cannot go on. It dies of the
	// signal on its way out of the call, after the caller has released
	// the record (the staged strings, the files, the interpreter).
	if (result < 0 && (b->flags & BPRM_COMMITTED) && !fatal_pending())
		force_fatal_signal(SIGSEGV);
	return result;
}

// The new program starts without the old one's debugger breakpoints or
// disable-until-exec speculation request; a tracer hears of the exec with
// the thread id the caller had before it (another thread's, when it took
// the leader's place).
static void exec_trace_report(int old_tid)
{
	task_struct* t = get_current();
	hw_breakpoint_flush_task(t);
	spec_exec_reset(t);
	ptrace_event(PT_EVENT_EXEC, static_cast<unsigned long>(old_tid));
}

template <typename Copy>
int exec_common(int fd, const char* name, u32 at_flags, int argc, int envc, Copy copy_strings)
{
	if (argc < 0)
		return argc;
	if (envc < 0)
		return envc;
	bprm* b = bprm_create(fd, name, at_flags);
	if (IS_ERR(b))
		return static_cast<int>(PTR_ERR(b));
	b->argc = argc;
	b->envc = envc;
	int err = bprm_check_stack_limits(b);
	if (err == -ENOMEM || !err) {
		if (!err)
			err = copy_string_kernel(b->display_name, b);
		if (!err)
			b->execfn_addr = b->arg_top;
		if (!err)
			err = copy_strings(b);
		if (!err && b->argc == 0) {
			err = copy_string_kernel("", b);
			b->argc = 1;
		}
		const int old_tid = get_current()->pid;
		if (!err)
			err = bprm_run(b);
		if (!err)
			exec_trace_report(old_tid);
	} else {
		err = -E2BIG;
	}
	bprm_destroy(b);
	return err;
}

// A kernel copy of a user path name (at most 4096 bytes with its NUL).
char* exec_name_from_user(const char* uname)
{
	char* name = static_cast<char*>(kmalloc(4096, GFP_KERNEL));
	if (!name)
		return static_cast<char*>(ERR_PTR(-ENOMEM));
	unsigned long left = copy_from_user(name, uname, 4096);
	const void* nul = memchr(name, 0, 4096 - left);
	if (!nul) {
		kfree(name);
		return static_cast<char*>(ERR_PTR(left ? -EFAULT : -ENAMETOOLONG));
	}
	return name;
}

// A set-uid call made this process one of a user already past the process
// limit: it may not start a new program until the user is back under it.
int exec_process_limit_check()
{
	task_struct* t = get_current();
	if ((t->flags & TF_NPROC_EXCEEDED) && cred_over_process_limit(current_cred()))
		return -EAGAIN;
	t->flags &= ~TF_NPROC_EXCEEDED;
	return 0;
}

long execve_common(int fd, const char* uname, const char* const* argv, const char* const* envp, u32 at_flags)
{
	char* name = exec_name_from_user(uname);
	if (IS_ERR(name))
		return PTR_ERR(name);
	if (int err = exec_process_limit_check()) {
		kfree(name);
		return err;
	}
	if (!name[0] && !(at_flags & AT_EMPTY_PATH)) {
		kfree(name);
		return -ENOENT;
	}
	int argc = count_user_strings(argv);
	if (argc == 0) {
		char comm[TASK_COMM_LEN];
		memcpy(comm, get_current()->command_name, sizeof(comm));
		pr_warn_once("process '%s' launched '%s' with NULL argv: empty string added\n", comm, name);
	}
	int envc = argc < 0 ? 0 : count_user_strings(envp);
	long err = exec_common(fd, name, at_flags, argc, envc, [&](bprm* b) {
		int e = copy_user_strings(b, b->envc, envp);
		return e ? e : copy_user_strings(b, b->argc, argv);
	});
	kfree(name);
	return err;
}

} // namespace

int kernel_exec_program(const char* name, const char* const* argv, const char* const* envp)
{
	if (!argv || !argv[0]) {
		WARN_ON_ONCE(1);
		return -EINVAL;
	}
	int argc = count_kernel_strings(argv);
	int envc = count_kernel_strings(envp);
	return exec_common(AT_FDCWD, name, 0, argc, envc, [&](bprm* b) {
		int e = copy_kernel_strings(b, b->envc, envp);
		return e ? e : copy_kernel_strings(b, b->argc, argv);
	});
}

long sys_execve(pt_regs* regs)
{
	return execve_common(AT_FDCWD, reinterpret_cast<const char*>(regs->di),
			     reinterpret_cast<const char* const*>(regs->si),
			     reinterpret_cast<const char* const*>(regs->dx), 0);
}

long sys_execveat(pt_regs* regs)
{
	return execve_common(static_cast<int>(regs->di), reinterpret_cast<const char*>(regs->si),
			     reinterpret_cast<const char* const*>(regs->dx),
			     reinterpret_cast<const char* const*>(regs->r10), static_cast<u32>(regs->r8));
}

} // namespace tarvo

namespace tarvo {

void exec_enter_user_mode()
{
	task_struct* self = get_current();
	kthread_free_control(self);
	self->flags &= ~TF_KTHREAD;
	pt_regs* regs = task_pt_regs(self);
	irqentry_exit_to_user(regs);
	user_mode_enter(regs);
}

} // namespace tarvo
