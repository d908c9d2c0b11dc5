// Committing an exec and setting up the new image: the point of no return
// (new address space in force, close-on-exec descriptors closed, signal
// handlers back to their defaults, new credentials), the memory layout,
// and the new stack with the staged strings.
#include <tarvo/compiler.h>
#include <asm/fpu.h>
#include <asm/msr.h>
#include <asm/thread_state.h>
#include <asm/tsc.h>
#include <asm/uaccess.h>
#include <tarvo/binfmts.h>
#include <tarvo/capability.h>
#include <tarvo/cred.h>
#include <tarvo/fs_struct.h>
#include <tarvo/rcupdate.h>
#include <tarvo/errno.h>
#include <tarvo/exit.h>
#include <tarvo/minmax.h>
#include <tarvo/mm_detach.h>
#include <tarvo/mm_dumpable.h>
#include <tarvo/rlimit.h>
#include <tarvo/irqflags.h>
#include <tarvo/mm.h>
#include <tarvo/mm_lifecycle.h>
#include <tarvo/mman.h>
#include <tarvo/printk.h>
#include <tarvo/random.h>
#include <tarvo/sched.h>
#include <tarvo/signal.h>
#include <tarvo/string.h>
#include <tarvo/vm_area.h>

#include "binfmt_internal.h"
#include "exec_vfs.h"

namespace tarvo {

namespace {

constexpr u32 S_ISUID_BIT = 0x800;
constexpr u32 S_ISGID_BIT = 0x400;
constexpr u32 S_IXGRP_BIT = 0x008;
constexpr u32 PER_CLEAR_ON_SETID = 0x740000;
// A privilege-gaining exec starts with at most this stack limit.
constexpr u64 SECURE_STACK_LIMIT = 0x800000;

constexpr unsigned long ATOMIC_NO_NEW_PRIVS = 1;

bool no_new_privs(const task_struct* task)
{
	return __atomic_load_n(&task->sig.atomic_flags, __ATOMIC_RELAXED) & ATOMIC_NO_NEW_PRIVS;
}

// Set-user-ID and set-group-ID programs (not on a no-set-id mount, which
// *nosuid reports; not for a task that asked for no new privileges).
void setid_from_file(bprm* b, bool* nosuid)
{
	u32 mode, uid, gid;
	exec_vfs_owner(b->exec_file, &mode, &uid, &gid, nosuid);
	if (*nosuid || no_new_privs(get_current()) || !(mode & (S_ISUID_BIT | S_ISGID_BIT)))
		return;
	if (mode & S_ISUID_BIT) {
		b->personality_clear |= PER_CLEAR_ON_SETID;
		b->new_cred->euid = uid;
	}
	if ((mode & (S_ISGID_BIT | S_IXGRP_BIT)) == (S_ISGID_BIT | S_IXGRP_BIT)) {
		b->personality_clear |= PER_CLEAR_ON_SETID;
		b->new_cred->egid = gid;
	}
}

// Whether a process outside the caller's group shares its root and
// working directory (it could steer a privileged image).
bool fs_shared_outside_group(task_struct* task)
{
	fs_struct* fs = task->fs;
	if (!fs)
		return false;
	int users = 0;
	spin_lock_irq(&task->sig.sighand->lock);
	task_struct* th;
	list_for_each_entry(th, &task->sig.signal->thread_head, sig.thread_link)
		if (th->fs == fs)
			users++;
	spin_unlock_irq(&task->sig.sighand->lock);
	spin_lock(&fs->fs_lock);
	const bool shared = fs->fs_users > users;
	spin_unlock(&fs->fs_lock);
	return shared;
}

// Not traced, or traced by a tracer that holds the tracing capability.
bool tracer_capable(task_struct* task)
{
	if (!READ_ONCE(task->sig.ptrace))
		return true;
	rcu_read_lock(); // credentials are freed after a grace period
	const cred* tracer = READ_ONCE(task->trace.tracer_creds);
	const bool capable = tracer && cap_check(tracer, CAP_SYS_PTRACE) == 0;
	rcu_read_unlock();
	return capable;
}

// The new credentials: set-id bits, then the capability rule, which also
// keeps a privilege change from a task whose tracer or sharers could
// abuse it and settles the saved and file-system ids. 0 or an error,
// with the old image intact.
int creds_from_file(bprm* b)
{
	task_struct* task = get_current();
	bool nosuid = false;
	setid_from_file(b, &nosuid);
	exec_cap_request req{};
	req.filename = b->display_name;
	u8 caps[XATTR_CAPS_SZ_3];
	req.caps_len = exec_vfs_file_caps(b->exec_file, caps, sizeof(caps));
	req.caps_value = caps;
	req.ignore_file_caps = nosuid;
	req.no_new_privs = no_new_privs(task);
	req.unsafe = req.no_new_privs || fs_shared_outside_group(task);
	req.tracer_capable = tracer_capable(task);
	if (int err = cap_rule_exec(&req, b->new_cred, current_cred()))
		return err;
	if (req.secure_exec)
		b->flags |= BPRM_SECURE_EXEC;
	if (req.clear_personality)
		b->personality_clear |= PER_CLEAR_ON_SETID;
	return 0;
}

// What a privilege change does to the new image: its dumpability becomes
// the set-id setting and the parent-death signal is cleared, when an
// effective or file-system id changes or capabilities are gained.
void creds_change_effects(task_struct* task, const cred* old, const cred* next)
{
	if (old->euid == next->euid && old->egid == next->egid && old->fsuid == next->fsuid &&
	    old->fsgid == next->fsgid && (next->cap_permitted & ~old->cap_permitted) == 0)
		return;
	mm_set_dumpable(task->mm, READ_ONCE(suid_dumpable));
	task->sig.pdeath_signal = 0;
}

// Puts the new address space in force and drops this task's use of the
// old one (a vfork parent or another thread may still run in it).
void switch_address_space(bprm* b)
{
	task_struct* task = get_current();
	mm_struct* old_in_use = task->mm_in_use;
	mm_struct* old = task->mm;
	unsigned long flags;
	local_irq_save(flags);
	task_lock(task);
	task->mm = b->new_mm;
	task_unlock(task);
	task->mm_in_use = b->new_mm;
	membarrier_exec_reset(b->new_mm);
	mm_load_irqs_off(old_in_use, b->new_mm, task);
	local_irq_restore(flags);
	b->new_mm = nullptr;
	mmput(old);
}

// The new image starts with no thread pointer: FS and the user GS base 0.
void reset_thread_bases(task_struct* task)
{
	unsigned long flags;
	local_irq_save(flags);
	task->thread.fs_base = 0;
	task->thread.gs_base = 0;
	task->thread.fs_sel = 0;
	task->thread.gs_sel = 0;
	native_write_msr(MSR_FS_BASE, 0);
	native_write_msr(MSR_KERNEL_GS_BASE, 0);
	local_irq_restore(flags);
}

const char* base_name(const char* path)
{
	const char* slash = strrchr(path, '/');
	return slash ? slash + 1 : path;
}

} // namespace

u64 exec_random_u64()
{
	u64 v;
	get_random_bytes(&v, sizeof(v));
	return v;
}

void would_dump(bprm* b, file* f)
{
	if (!exec_vfs_may_read(f))
		b->name_flags |= BPRM_NAME_ENFORCE_NONDUMP;
}

void task_comm_set(task_struct* task, const char* name, bool)
{
	char comm[TASK_COMM_LEN] = {};
	strncpy(comm, name, TASK_COMM_LEN - 1);
	memcpy(task->command_name, comm, TASK_COMM_LEN);
}

int begin_new_exec(bprm* b)
{
	task_struct* task = get_current();
	if (int err = creds_from_file(b))
		return err;
	b->flags |= BPRM_COMMITTED;

	if (int err = exec_become_sole_thread())
		return err;
	if (int err = exec_vfs_close_on_exec())
		return err;
	// While the new image runs, its file cannot be opened for writing.
	if (int err = exe_file_set(b->new_mm, b->exec_file))
		return err;
	would_dump(b, b->exec_file);
	// The old space is let go: the thread-id word is forgotten and a vfork
	// parent goes on.
	mm_detach_notify(task);
	if (int err = down_write_killable(&task->sig.signal->exec_update_lock))
		return err;
	b->exec_update_held = true;
	switch_address_space(b);
	if (int err = sighand_unshare(task))
		return err;

	task->flags &= ~(TF_FORKNOEXEC | TF_NOFREEZE | TF_RANDOMIZE | TF_NO_SETAFFINITY);
	reset_thread_bases(task);
	fpu_state_flush_for_exec();
	if (b->flags & BPRM_SECURE_EXEC) {
		task->sig.pdeath_signal = 0;
		b->stack_limit.cur = min(b->stack_limit.cur, SECURE_STACK_LIMIT);
	}
	// No alternate stack in the new image.
	task->sig.altstack_base = 0;
	task->sig.altstack_size = 0;
	task->sig.altstack_flags = SS_DISABLE;
	// A program the caller may not read, or run with ids it changed
	// itself, gets the set-id setting's dumpability.
	const cred* old = current_cred();
	const bool setid_dump = (b->name_flags & BPRM_NAME_ENFORCE_NONDUMP) || old->euid != old->uid ||
				old->egid != old->gid;
	mm_set_dumpable(task->mm, setid_dump ? READ_ONCE(suid_dumpable) : 1);

	task_comm_set(task, (b->flags & BPRM_COMM_FROM_ENTRY) ? exec_vfs_entry_name(b->exec_file)
							       : base_name(b->display_name),
		      true);
	// Handlers back to their defaults ("ignore" survives).
	task->sig.self_exec_count++;
	signal_reset_handlers(task, false);
	creds_change_effects(task, old, b->new_cred);
	commit_creds(b->new_cred);
	b->new_cred = nullptr;
	return 0;
}

void setup_new_exec(bprm* b)
{
	mm_struct* mm = get_current()->mm;
	layout_choose(mm, b->stack_limit.cur);
	mm->task_size = EXEC_STACK_TOP;
	exec_locks_release(b);
}

void exec_locks_release(bprm* b)
{
	signal_group* sg = get_current()->sig.signal;
	if (b->exec_update_held) {
		b->exec_update_held = false;
		up_write(&sg->exec_update_lock);
	}
	if (b->cred_guard_held) {
		b->cred_guard_held = false;
		mutex_unlock(&sg->cred_guard_mutex);
	}
}

namespace {

u64 random_below(u64 bound) { return bound ? exec_random_u64() % bound : 0; }

// The bytes the strings and the tables below them may need, with the
// growth room of 128 KiB.
u64 stack_area_size(const bprm* b, u64 strings)
{
	u64 tables = (static_cast<u64>(b->argc) + b->envc + 3 + 2 * 25) * 8 + 8192 + 64;
	u64 want = page_round_up(strings + tables) + 0x20000;
	u64 limit = b->stack_limit.cur & ~u64{PAGE_BYTES - 1};
	if (limit && want > limit && limit > page_round_up(strings + tables))
		want = limit;
	return want;
}

} // namespace

int setup_arg_pages(bprm* b, u64 stack_top, int stack_mode)
{
	mm_struct* mm = get_current()->mm;
	// The random shift of 0 to 8191 bytes and 16-byte alignment, then up
	// to a page.
	if (b->randomize)
		stack_top -= random_below(8192);
	stack_top = page_round_up(stack_top & ~u64{15});
	const u64 strings = EXEC_STACK_TOP - b->arg_top;
	const u64 shift = EXEC_STACK_TOP - stack_top;
	const u64 size = stack_area_size(b, strings);
	if (stack_top < mmap_min_addr + size)
		return -ENOMEM;
	b->arg_top -= shift;
	b->execfn_addr -= shift;
	if (b->loader_addr)
		b->loader_addr -= shift;

	unsigned long vm_flags = vmf::read | vmf::write | vmf::mayread | vmf::maywrite | vmf::mayexec |
				 vmf::growsdown | vmf::account;
	if (stack_mode == 2)
		vm_flags |= vmf::exec;
	if (vm_flags & vmf::exec)
		pr_warn_once("process '%s' started with executable stack\n", b->display_name);

	// The stack is accountable memory: charge it here, as its release at
	// unmap or exit gives the charge back.
	const long stack_pages = static_cast<long>(size >> PAGE_BITS);
	if (vm_enough_memory(mm, stack_pages))
		return -ENOMEM;
	if (mmap_write_lock_killable(mm)) {
		vm_unacct_memory(stack_pages);
		return -EINTR;
	}
	vm_area_struct* area = vma_alloc_for_mm(mm);
	int err = area ? 0 : -ENOMEM;
	if (area) {
		area->start = stack_top - size;
		area->end = stack_top;
		// As for any anonymous area: its offset is its start in pages, so
		// that growing down (which lowers it by the pages grown) has room.
		area->page_offset = area->start >> PAGE_BITS;
		area->vm_flags = vm_flags | mm->default_area_flags;
		area->entry_protection = vm_get_page_prot(area->vm_flags);
		err = area_link_new(mm, area);
		if (err)
			area_record_free(area);
		else
			area_pages_account(mm, area->vm_flags, stack_pages);
	}
	if (!err) {
		b->stack_area = area;
		mm->stack_start = b->arg_top;
	}
	mmap_write_unlock(mm);
	if (err) {
		vm_unacct_memory(stack_pages);
		return err;
	}
	// The staged strings go to their place at the top of the new stack.
	if (copy_to_user(reinterpret_cast<void*>(b->arg_top), b->arg_buf + (b->arg_top + shift - b->arg_floor),
			 strings))
		return -EFAULT;
	return 0;
}

void finalize_exec(bprm* b)
{
	task_struct* task = get_current();
	spin_lock_irq(&task->sig.sighand->lock);
	task->sig.signal->limits.pair[RLIMIT_STACK] = {b->stack_limit.cur, b->stack_limit.max};
	spin_unlock_irq(&task->sig.sighand->lock);
}

} // namespace tarvo
