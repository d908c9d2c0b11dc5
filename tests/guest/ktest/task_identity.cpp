// Identity and capabilities: per-user records shared and freed, the set-id
// calls with their capability fix-ups, capset's rules, prctl's capability
// options, file capabilities and the exec rule. Each scenario runs in its
// own kernel thread, whose credentials it may change freely.
#include <asm/ptrace.h>
#include <tarvo/capability.h>
#include <tarvo/completion.h>
#include <tarvo/cred.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/kthread.h>
#include <tarvo/sched.h>
#include <tarvo/string.h>
#include <tarvo/syscalls.h>
#include <tarvo/user_record.h>

#include "ktest.h"

using namespace tarvo;

namespace tarvo {
long sys_setuid(pt_regs*);
long sys_setresuid(pt_regs*);
long sys_setfsuid(pt_regs*);
long sys_setreuid(pt_regs*);
long sys_setgid(pt_regs*);
} // namespace tarvo

namespace {

constexpr unsigned long KEEP = 0xffffffff;

long call(long (*fn)(pt_regs*), unsigned long a = 0, unsigned long b = 0, unsigned long c = 0)
{
	pt_regs regs{};
	regs.di = a;
	regs.si = b;
	regs.dx = c;
	return fn(&regs);
}

struct scenario {
	void (*body)();
	completion done;
};

int scenario_thread(void* arg)
{
	auto* s = static_cast<scenario*>(arg);
	s->body();
	complete(&s->done);
	return 0;
}

// Runs body in a fresh kernel thread (root, full capabilities) and waits.
void in_own_thread(void (*body)())
{
	scenario s{body, {}};
	init_completion(&s.done);
	task_struct* t = kthread_run(scenario_thread, &s, "ktest-ident");
	KEXPECT(!IS_ERR(t));
	if (!IS_ERR(t))
		wait_for_completion(&s.done);
}

} // namespace

KTEST(task_user_records)
{
	user_record* a = uid_user_get(5000);
	user_record* b = uid_user_get(5000);
	KEXPECT(a && a == b && refcount_read(&a->count) == 2 && a->uid == 5000);
	KEXPECT(a->ratelimit.interval == 100 && a->ratelimit.burst == 100);
	free_uid(b);
	KEXPECT(uid_user_find(5000) == a);
	free_uid(a);
	free_uid(a);
	KEXPECT(uid_user_find(5000) == nullptr);
	user_record* c = uid_user_get(5000);
	KEXPECT(c && refcount_read(&c->count) == 1);
	free_uid(c);
	// Root's record stays while the first credentials refer to it.
	KEXPECT(current_cred()->user == &root_user_record && refcount_read(&root_user_record.count) > 1);
}

KTEST(task_setid_calls)
{
	// Root to an ordinary user: every capability goes, the record follows.
	in_own_thread([] {
		KEXPECT(call(sys_setuid, 1000) == 0);
		const cred* c = current_cred();
		KEXPECT(c->uid == 1000 && c->euid == 1000 && c->suid == 1000 && c->fsuid == 1000);
		KEXPECT(c->cap_permitted == 0 && c->cap_effective == 0);
		KEXPECT(c->user && c->user->uid == 1000);
		KEXPECT(call(sys_setuid, 0) == -EPERM);
		KEXPECT(call(sys_setuid, KEEP) == -EINVAL);
		KEXPECT(call(sys_setgid, 5) == -EPERM);
	});
	// Keep-caps keeps the permitted set; the effective set still goes.
	in_own_thread([] {
		KEXPECT(cap_rule_prctl(8, 1, 0, 0, 0) == 0);
		KEXPECT(cap_rule_prctl(7, 0, 0, 0, 0) == 1);
		KEXPECT(call(sys_setresuid, 1000, 1000, 1000) == 0);
		const cred* c = current_cred();
		KEXPECT(c->cap_permitted == CAP_FULL_SET && c->cap_effective == 0);
	});
	// No change needs no new credentials; a saved uid may be returned to.
	in_own_thread([] {
		const cred* before = current_cred();
		KEXPECT(call(sys_setresuid, KEEP, KEEP, KEEP) == 0 && current_cred() == before);
		KEXPECT(call(sys_setresuid, 1000, 2000, 0) == 0);
		KEXPECT(current_cred()->cap_effective == 0);
		KEXPECT(call(sys_setuid, 0) == 0); // the saved uid: effective and fs uid only
		const cred* c = current_cred();
		KEXPECT(c->uid == 1000 && c->euid == 0 && c->fsuid == 0 && c->cap_effective == c->cap_permitted);
		KEXPECT(call(sys_setreuid, KEEP, 3000) == 0 && current_cred()->suid == 3000);
	});
	// The file-system uid moves only the file-system capabilities.
	in_own_thread([] {
		KEXPECT(call(sys_setfsuid, 1000) == 0);
		KEXPECT(current_cred()->cap_effective == (CAP_FULL_SET & ~CAP_FS_SET));
		KEXPECT(call(sys_setfsuid, 0) == 1000);
		KEXPECT(current_cred()->cap_effective == CAP_FULL_SET);
		KEXPECT(call(sys_setfsuid, KEEP) == 0);
	});
	pr_info("ident: set-id calls and their fix-ups as expected\n");
}

KTEST(task_capset_and_prctl)
{
	in_own_thread([] {
		cred* n = prepare_creds();
		const cred* old = current_cred();
		// Drop to a smaller set first, then try to grow it back.
		KEXPECT(cap_rule_capset(n, old, cap_bit(CAP_KILL), 0, cap_bit(CAP_KILL) | cap_bit(CAP_SETPCAP)) == 0);
		(void)commit_creds(n);
		n = prepare_creds();
		old = current_cred();
		KEXPECT(cap_rule_capset(n, old, 0, 0, cap_bit(CAP_SYS_ADMIN)) == -EPERM);		 // new permitted
		KEXPECT(cap_rule_capset(n, old, cap_bit(CAP_SETPCAP), 0, cap_bit(CAP_KILL)) == -EPERM); // effective
		abort_creds(n);
		// Ambient: raising needs the capability in permitted and inheritable.
		KEXPECT(cap_rule_prctl(47, 2, CAP_KILL, 0, 0) == -EPERM);
		KEXPECT(cap_rule_prctl(47, 1, 41, 0, 0) == -EINVAL);
		KEXPECT(cap_rule_prctl(47, 4, 1, 0, 0) == -EINVAL);
		KEXPECT(cap_rule_prctl(99, 0, 0, 0, 0) == -ENOSYS);
		KEXPECT(cap_rule_prctl(23, CAP_KILL, 0, 0, 0) == 1 && cap_rule_prctl(23, 41, 0, 0, 0) == -EINVAL);
	});
	in_own_thread([] {
		// Secure bits: a locked bit cannot change, a lock cannot clear.
		KEXPECT(cap_rule_prctl(28, SECBIT_KEEP_CAPS_LOCKED, 0, 0, 0) == 0);
		KEXPECT(cap_rule_prctl(27, 0, 0, 0, 0) == SECBIT_KEEP_CAPS_LOCKED);
		KEXPECT(cap_rule_prctl(28, SECBIT_KEEP_CAPS | SECBIT_KEEP_CAPS_LOCKED, 0, 0, 0) == -EPERM);
		KEXPECT(cap_rule_prctl(28, 0, 0, 0, 0) == -EPERM);
		KEXPECT(cap_rule_prctl(28, 0x100 | SECBIT_KEEP_CAPS_LOCKED, 0, 0, 0) == -EPERM);
		KEXPECT(cap_rule_prctl(8, 1, 0, 0, 0) == -EPERM);
		KEXPECT(cap_rule_prctl(24, CAP_KILL, 0, 0, 0) == 0 && cap_rule_prctl(23, CAP_KILL, 0, 0, 0) == 0);
	});
	pr_info("ident: capset and prctl capability rules as expected\n");
}

namespace {

struct caps_case {
	u8 bytes[24];
	long len;
	int result;
	u64 permitted;
};

void put32(u8* p, u32 v)
{
	for (int i = 0; i < 4; i++)
		p[i] = static_cast<u8>(v >> (8 * i));
}

caps_case caps_value(u32 magic, long len, u32 perm_lo, u32 perm_hi, u32 rootid, int result, u64 permitted)
{
	caps_case c{};
	put32(c.bytes, magic);
	put32(c.bytes + 4, perm_lo);
	put32(c.bytes + 12, perm_hi);
	put32(c.bytes + 20, rootid);
	c.len = len;
	c.result = result;
	c.permitted = permitted;
	return c;
}

} // namespace

KTEST(task_file_caps_and_exec)
{
	const caps_case cases[] = {
		caps_value(VFS_CAP_REVISION_2 | 1, 20, 0x20, 0x1, 0, 0, 0x100000020ULL),
		caps_value(VFS_CAP_REVISION_1, 12, 0x20, 0x1, 0, 0, 0x20), // no high words
		caps_value(VFS_CAP_REVISION_3, 24, 0x20, 0, 0, 0, 0x20),
		caps_value(VFS_CAP_REVISION_3, 24, 0x20, 0, 1000, -ENODATA, 0), // another root's
		caps_value(VFS_CAP_REVISION_2, 24, 0x20, 0, 0, -EINVAL, 0),	 // size mismatch
		caps_value(0x04000000, 20, 0x20, 0, 0, -EINVAL, 0),		 // unknown revision
		caps_value(VFS_CAP_REVISION_2, 3, 0, 0, 0, -EINVAL, 0),
		caps_value(0, -ENODATA, 0, 0, 0, -ENODATA, 0),
		caps_value(0, -EOPNOTSUPP, 0, 0, 0, -ENODATA, 0),
		caps_value(0, -EIO, 0, 0, 0, -EIO, 0),
		caps_value(VFS_CAP_REVISION_2, 20, 0xffffffff, 0xffffffff, 0, 0, CAP_FULL_SET), // masked
	};
	for (const caps_case& c : cases) {
		file_caps fc;
		const int r = file_caps_decode(c.bytes, c.len, &fc);
		KEXPECT(r == c.result);
		if (r == 0)
			KEXPECT(fc.permitted == c.permitted);
	}
	// A set-uid-root program run by an ordinary user: all of root's
	// capabilities, and a secure exec.
	in_own_thread([] {
		KEXPECT(call(sys_setresuid, 1000, 1000, 1000) == 0);
		const cred* old = current_cred();
		cred* n = cred_prepare_for_exec();
		n->euid = 0;
		exec_cap_request req{};
		req.filename = "/bin/su";
		req.caps_len = -ENODATA;
		req.tracer_capable = true;
		KEXPECT(cap_rule_exec(&req, n, old) == 0);
		KEXPECT(n->cap_permitted == CAP_FULL_SET && n->cap_effective == CAP_FULL_SET);
		KEXPECT(n->suid == 0 && n->fsuid == 0 && req.secure_exec && req.clear_personality);
		abort_creds(n);
		// The same program with effective file capabilities: the warning,
		// and only the file's capabilities.
		const caps_case fcaps = caps_value(VFS_CAP_REVISION_2 | 1, 20, 0x20, 0, 0, 0, 0);
		n = cred_prepare_for_exec();
		n->euid = 0;
		req.caps_value = fcaps.bytes;
		req.caps_len = 20;
		KEXPECT(cap_rule_exec(&req, n, old) == 0);
		KEXPECT(n->cap_permitted == 0x20 && n->cap_effective == 0x20);
		abort_creds(n);
		// Traced by an unprivileged tracer: the set-uid does not take.
		n = cred_prepare_for_exec();
		n->euid = 0;
		req.caps_len = -ENODATA;
		req.tracer_capable = false;
		KEXPECT(cap_rule_exec(&req, n, old) == 0);
		KEXPECT(n->euid == 1000 && n->cap_permitted == 0);
		abort_creds(n);
	});
	pr_info("ident: file capabilities and the exec rule as expected\n");
}
