// Capability checks, capget/capset, and the capability rules other
// subsystems consult at fixed points.
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <tarvo/bug.h>
#include <tarvo/capability.h>
#include <tarvo/cred.h>
#include <tarvo/errno.h>
#include <tarvo/mm.h>
#include <tarvo/pid.h>
#include <tarvo/printk.h>
#include <tarvo/rcupdate.h>
#include <tarvo/sched.h>
#include <tarvo/string.h>
#include <tarvo/syscalls.h>

namespace tarvo {

// --- The core rule and the checks ---------------------------------------------------

// Only the initial user namespace exists, so the namespace walk ends at
// once in the effective-set test.
int cap_check(const cred* c, int cap) { return (c->cap_effective & cap_bit(cap)) ? 0 : -EPERM; }

static void cap_number_checked(int cap)
{
	if (!cap_valid(cap)) {
		pr_crit("capability: capable() called with invalid cap=%u\n", static_cast<unsigned int>(cap));
		BUG();
	}
}

bool capable(int cap)
{
	cap_number_checked(cap);
	if (cap_check(current_cred(), cap))
		return false;
	__atomic_fetch_or(&get_current()->flags, TF_SUPERPRIV, __ATOMIC_RELAXED);
	return true;
}

// There is no audit log: the set-id form differs only in its name.
bool capable_setid(int cap) { return capable(cap); }

bool has_capability(task_struct* task, int cap)
{
	rcu_read_lock();
	const bool held = cap_check(rcu_dereference(task->real_cred), cap) == 0;
	rcu_read_unlock();
	return held;
}

int cap_vm_enough_memory_admin() { return cap_check(current_cred(), CAP_SYS_ADMIN); }

// --- Fixed-point rules ---------------------------------------------------------------

int cap_rule_capset(cred* new_cred, const cred* old, u64 effective, u64 inheritable, u64 permitted)
{
	if (cap_check(current_cred(), CAP_SETPCAP) &&
	    !cap_subset(inheritable, old->cap_inheritable | old->cap_permitted))
		return -EPERM;
	if (!cap_subset(inheritable, old->cap_inheritable | old->cap_bset))
		return -EPERM;
	if (!cap_subset(permitted, old->cap_permitted))
		return -EPERM;
	if (!cap_subset(effective, permitted))
		return -EPERM;
	new_cred->cap_effective = effective;
	new_cred->cap_inheritable = inheritable;
	new_cred->cap_permitted = permitted;
	new_cred->cap_ambient &= permitted & inheritable;
	if (WARN_ON(!cap_subset(new_cred->cap_ambient, permitted & inheritable)))
		return -EINVAL;
	return 0;
}

static bool any_root_uid(const cred* c) { return c->uid == 0 || c->euid == 0 || c->suid == 0; }

int cap_rule_fix_setuid(cred* new_cred, const cred* old, int kind)
{
	const auto k = static_cast<setuid_kind>(kind);
	if (k != setuid_kind::uid && k != setuid_kind::re && k != setuid_kind::res && k != setuid_kind::fs)
		return -EINVAL;
	if (old->securebits & SECBIT_NO_SETUID_FIXUP)
		return 0;
	if (k == setuid_kind::fs) {
		if (old->fsuid == 0 && new_cred->fsuid != 0)
			new_cred->cap_effective &= ~CAP_FS_SET;
		else if (old->fsuid != 0 && new_cred->fsuid == 0)
			new_cred->cap_effective |= new_cred->cap_permitted & CAP_FS_SET;
		return 0;
	}
	// Leaving root entirely drops privilege unless asked to keep it.
	if (any_root_uid(old) && !any_root_uid(new_cred)) {
		if (!(old->securebits & SECBIT_KEEP_CAPS)) {
			new_cred->cap_permitted = 0;
			new_cred->cap_effective = 0;
		}
		new_cred->cap_ambient = 0;
	}
	if (old->euid == 0 && new_cred->euid != 0)
		new_cred->cap_effective = 0;
	else if (old->euid != 0 && new_cred->euid == 0)
		new_cred->cap_effective = new_cred->cap_permitted;
	return 0;
}

int cap_rule_settime() { return capable(CAP_SYS_TIME) ? 0 : -EPERM; }

int cap_rule_safe_nice(task_struct* task)
{
	rcu_read_lock();
	const bool within = cap_subset(rcu_dereference(task->real_cred)->cap_permitted, current_cred()->cap_permitted);
	rcu_read_unlock();
	return within || capable(CAP_SYS_NICE) ? 0 : -EPERM;
}

int cap_rule_mmap_addr(unsigned long addr)
{
	if (addr >= mmap_min_addr)
		return 0;
	return capable(CAP_SYS_RAWIO) ? 0 : -EPERM;
}

constexpr unsigned int PTRACE_MODE_FSCREDS = 0x8;

int cap_rule_ptrace_access(task_struct* target, unsigned int mode)
{
	const cred* c = current_cred();
	rcu_read_lock();
	const u64 target_permitted = rcu_dereference(target->real_cred)->cap_permitted;
	rcu_read_unlock();
	const u64 mine = (mode & PTRACE_MODE_FSCREDS) ? c->cap_effective : c->cap_permitted;
	if (cap_subset(target_permitted, mine))
		return 0;
	return capable(CAP_SYS_PTRACE) ? 0 : -EPERM;
}

int cap_rule_traceme(task_struct* parent)
{
	rcu_read_lock();
	const cred* pc = rcu_dereference(parent->real_cred);
	const bool allowed = cap_subset(current_cred()->cap_permitted, pc->cap_permitted) ||
			     cap_check(pc, CAP_SYS_PTRACE) == 0;
	rcu_read_unlock();
	return allowed ? 0 : -EPERM;
}

// --- prctl's capability options --------------------------------------------------------

namespace {

enum : int {
	PR_GET_KEEPCAPS = 7,
	PR_SET_KEEPCAPS = 8,
	PR_CAPBSET_READ = 23,
	PR_CAPBSET_DROP = 24,
	PR_GET_SECUREBITS = 27,
	PR_SET_SECUREBITS = 28,
	PR_CAP_AMBIENT = 47,
};
enum : unsigned long {
	PR_CAP_AMBIENT_IS_SET = 1,
	PR_CAP_AMBIENT_RAISE = 2,
	PR_CAP_AMBIENT_LOWER = 3,
	PR_CAP_AMBIENT_CLEAR_ALL = 4,
};

// Prepares new credentials, lets edit change them and commits them (or
// discards them on an error).
template <typename Edit> long creds_change(Edit edit)
{
	cred* n = prepare_creds();
	if (!n)
		return -ENOMEM;
	if (long err = edit(n)) {
		abort_creds(n);
		return err;
	}
	return commit_creds(n);
}

bool securebits_change_allowed(const cred* old, unsigned long bits)
{
	const unsigned int locked = (old->securebits & SECURE_ALL_LOCKS) >> 1;
	const bool changes_locked = ((old->securebits ^ bits) & locked & SECURE_ALL_BITS) != 0;
	const bool clears_lock = (old->securebits & SECURE_ALL_LOCKS & ~bits) != 0;
	const bool unknown = bits & ~static_cast<unsigned long>(SECURE_ALL_BITS | SECURE_ALL_LOCKS);
	return !changes_locked && !clears_lock && !unknown && cap_check(old, CAP_SETPCAP) == 0;
}

long cap_ambient(unsigned long op, unsigned long cap, unsigned long arg4, unsigned long arg5)
{
	if (op == PR_CAP_AMBIENT_CLEAR_ALL) {
		if (cap | arg4 | arg5)
			return -EINVAL;
		return creds_change([](cred* n) {
			n->cap_ambient = 0;
			return 0L;
		});
	}
	if (cap > CAP_LAST_CAP || arg4 || arg5)
		return -EINVAL;
	const u64 bit = cap_bit(static_cast<int>(cap));
	const cred* c = current_cred();
	switch (op) {
	case PR_CAP_AMBIENT_IS_SET:
		return (c->cap_ambient & bit) ? 1 : 0;
	case PR_CAP_AMBIENT_RAISE:
		if (!(c->cap_permitted & bit) || !(c->cap_inheritable & bit) ||
		    (c->securebits & SECBIT_NO_CAP_AMBIENT_RAISE))
			return -EPERM;
		return creds_change([bit](cred* n) {
			n->cap_ambient |= bit;
			return 0L;
		});
	case PR_CAP_AMBIENT_LOWER:
		return creds_change([bit](cred* n) {
			n->cap_ambient &= ~bit;
			return 0L;
		});
	default:
		return -EINVAL;
	}
}

} // namespace

long cap_rule_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
	const cred* old = current_cred();
	switch (option) {
	case PR_CAPBSET_READ:
		if (arg2 > CAP_LAST_CAP)
			return -EINVAL;
		return (old->cap_bset & cap_bit(static_cast<int>(arg2))) ? 1 : 0;
	case PR_CAPBSET_DROP:
		if (cap_check(old, CAP_SETPCAP))
			return -EPERM;
		if (arg2 > CAP_LAST_CAP)
			return -EINVAL;
		return creds_change([arg2](cred* n) {
			n->cap_bset &= ~cap_bit(static_cast<int>(arg2));
			return 0L;
		});
	case PR_GET_SECUREBITS:
		return old->securebits;
	case PR_SET_SECUREBITS:
		if (!securebits_change_allowed(old, arg2))
			return -EPERM;
		return creds_change([arg2](cred* n) {
			n->securebits = static_cast<unsigned int>(arg2);
			return 0L;
		});
	case PR_GET_KEEPCAPS:
		return (old->securebits & SECBIT_KEEP_CAPS) ? 1 : 0;
	case PR_SET_KEEPCAPS:
		if (arg2 > 1)
			return -EINVAL;
		if (old->securebits & SECBIT_KEEP_CAPS_LOCKED)
			return -EPERM;
		return creds_change([arg2](cred* n) {
			n->securebits = arg2 ? (n->securebits | SECBIT_KEEP_CAPS) : (n->securebits & ~SECBIT_KEEP_CAPS);
			return 0L;
		});
	case PR_CAP_AMBIENT:
		return cap_ambient(arg2, arg3, arg4, arg5);
	default:
		return -ENOSYS;
	}
}

// --- capget and capset ----------------------------------------------------------------

namespace {

struct cap_user_header {
	u32 version;
	s32 pid;
};
struct cap_user_data {
	u32 effective, permitted, inheritable;
};

// The number of 12-byte entries the caller's version carries, or an error
// (an unknown version is answered with the current one).
int cap_entries_for(cap_user_header* uheader, u32* version)
{
	if (copy_from_user(version, &uheader->version, sizeof(*version)))
		return -EFAULT;
	switch (*version) {
	case CAP_VERSION_1:
		pr_info_once("capability: warning: `%s' uses 32-bit capabilities (legacy support in use)\n",
			     task_comm(get_current()));
		return 1;
	case CAP_VERSION_2:
		pr_info_once("capability: warning: `%s' uses deprecated v2 capabilities in a way that may be insecure\n",
			     task_comm(get_current()));
		return 2;
	case CAP_VERSION_3:
		return 2;
	default: {
		const u32 current = CAP_VERSION_3;
		if (copy_to_user(&uheader->version, &current, sizeof(current)))
			return -EFAULT;
		return -EINVAL;
	}
	}
}

int cap_header_pid(cap_user_header* uheader, s32* pid)
{
	if (copy_from_user(pid, &uheader->pid, sizeof(*pid)))
		return -EFAULT;
	return 0;
}

} // namespace

long sys_capget(pt_regs* regs)
{
	auto* uheader = reinterpret_cast<cap_user_header*>(regs->di);
	auto* udata = reinterpret_cast<cap_user_data*>(regs->si);
	u32 version;
	const int entries = cap_entries_for(uheader, &version);
	if (!udata)
		return entries == -EINVAL ? 0 : (entries < 0 ? entries : 0);
	if (entries < 0)
		return entries;
	s32 pid;
	if (int err = cap_header_pid(uheader, &pid))
		return err;
	if (pid < 0)
		return -EINVAL;
	u64 eff, inh, perm;
	rcu_read_lock();
	task_struct* t = (pid == 0 || pid == get_current()->pid) ? get_current() : find_task_by_current_vpid(pid);
	if (!t) {
		rcu_read_unlock();
		return -ESRCH;
	}
	const cred* c = rcu_dereference(t->real_cred);
	eff = c->cap_effective;
	inh = c->cap_inheritable;
	perm = c->cap_permitted;
	rcu_read_unlock();
	const cap_user_data out[2] = {
		{static_cast<u32>(eff), static_cast<u32>(perm), static_cast<u32>(inh)},
		{static_cast<u32>(eff >> 32), static_cast<u32>(perm >> 32), static_cast<u32>(inh >> 32)},
	};
	if (copy_to_user(udata, out, entries * sizeof(cap_user_data)))
		return -EFAULT;
	return 0;
}

long sys_capset(pt_regs* regs)
{
	auto* uheader = reinterpret_cast<cap_user_header*>(regs->di);
	const auto* udata = reinterpret_cast<const cap_user_data*>(regs->si);
	u32 version;
	const int entries = cap_entries_for(uheader, &version);
	if (entries < 0)
		return entries;
	s32 pid;
	if (int err = cap_header_pid(uheader, &pid))
		return err;
	if (pid != 0 && pid != get_current()->pid)
		return -EPERM;
	cap_user_data in[2] = {};
	if (copy_from_user(in, udata, entries * sizeof(cap_user_data)))
		return -EFAULT;
	auto join = [&](u32 cap_user_data::*field) {
		return ((static_cast<u64>(in[1].*field) << 32) | in[0].*field) & CAP_FULL_SET;
	};
	const u64 eff = join(&cap_user_data::effective), inh = join(&cap_user_data::inheritable),
		  perm = join(&cap_user_data::permitted);
	cred* n = prepare_creds();
	if (!n)
		return -ENOMEM;
	if (int err = cap_rule_capset(n, current_cred(), eff, inh, perm)) {
		abort_creds(n);
		return err;
	}
	return commit_creds(n);
}

} // namespace tarvo
