// User and group identity calls: each change prepares new credentials,
// applies the capability rules and commits them or discards them.
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <tarvo/capability.h>
#include <tarvo/cred.h>
#include <tarvo/errno.h>
#include <tarvo/sched.h>
#include <tarvo/syscalls.h>
#include <tarvo/user_record.h>

namespace tarvo {

// Reported in place of an id that cannot be shown ("overflowuid",
// "overflowgid").
int overflowuid = 65534;
int overflowgid = 65534;

namespace {

constexpr u32 KEEP = INVALID_ID; // -1: leave unchanged

u32 uid_shown(u32 id) { return id == INVALID_ID ? static_cast<u32>(overflowuid) : id; }
u32 gid_shown(u32 id) { return id == INVALID_ID ? static_cast<u32>(overflowgid) : id; }

u32 arg_id(unsigned long reg) { return static_cast<u32>(reg); }

// The real uid changed: the credentials follow the new user's record.
int switch_user_record(cred* n)
{
	user_record* u = uid_user_get(n->uid);
	if (!u)
		return -EAGAIN;
	free_uid(n->user);
	n->user = u;
	return 0;
}

// A process that became a user already past the process limit keeps
// running, but its next exec refuses unless the user is back under it.
void flag_process_limit(const cred* n)
{
	task_struct* t = get_current();
	if (n->ucounts == current_cred()->ucounts)
		return;
	if (cred_over_process_limit(n))
		t->flags |= TF_NPROC_EXCEEDED;
	else
		t->flags &= ~TF_NPROC_EXCEEDED;
}

// Commits n after the set-uid fix-up of the given kind, or discards it.
long commit_uid_change(cred* n, const cred* old, setuid_kind kind)
{
	int err = 0;
	if (n->uid != old->uid)
		err = switch_user_record(n);
	if (!err)
		err = cred_refresh_ucounts(n);
	if (!err)
		err = cap_rule_fix_setuid(n, old, static_cast<int>(kind));
	if (err) {
		abort_creds(n);
		return err;
	}
	flag_process_limit(n);
	return commit_creds(n);
}

bool is_one_of(u32 id, u32 a, u32 b, u32 c) { return id == a || id == b || id == c; }

} // namespace

long sys_getuid(pt_regs*) { return uid_shown(current_cred()->uid); }
long sys_geteuid(pt_regs*) { return uid_shown(current_cred()->euid); }
long sys_getgid(pt_regs*) { return gid_shown(current_cred()->gid); }
long sys_getegid(pt_regs*) { return gid_shown(current_cred()->egid); }

long sys_setuid(pt_regs* regs)
{
	const u32 uid = arg_id(regs->di);
	if (uid == KEEP)
		return -EINVAL;
	const cred* old = current_cred();
	cred* n = prepare_creds();
	if (!n)
		return -ENOMEM;
	if (capable_setid(CAP_SETUID)) {
		n->uid = n->suid = uid;
	} else if (uid != old->uid && uid != n->suid) {
		abort_creds(n);
		return -EPERM;
	}
	n->euid = n->fsuid = uid;
	return commit_uid_change(n, old, setuid_kind::uid);
}

long sys_setreuid(pt_regs* regs)
{
	const u32 ruid = arg_id(regs->di), euid = arg_id(regs->si);
	const cred* old = current_cred();
	cred* n = prepare_creds();
	if (!n)
		return -ENOMEM;
	const bool privileged = capable_setid(CAP_SETUID);
	if ((ruid != KEEP && ruid != old->uid && ruid != old->euid && !privileged) ||
	    (euid != KEEP && !is_one_of(euid, old->uid, old->euid, old->suid) && !privileged)) {
		abort_creds(n);
		return -EPERM;
	}
	if (ruid != KEEP)
		n->uid = ruid;
	if (euid != KEEP)
		n->euid = euid;
	if (ruid != KEEP || (euid != KEEP && euid != old->uid))
		n->suid = n->euid;
	n->fsuid = n->euid;
	return commit_uid_change(n, old, setuid_kind::re);
}

long sys_setresuid(pt_regs* regs)
{
	const u32 ruid = arg_id(regs->di), euid = arg_id(regs->si), suid = arg_id(regs->dx);
	const cred* old = current_cred();
	if ((ruid == KEEP || ruid == old->uid) && (euid == KEEP || (euid == old->euid && euid == old->fsuid)) &&
	    (suid == KEEP || suid == old->suid))
		return 0;
	auto foreign = [old](u32 id) { return id != KEEP && !is_one_of(id, old->uid, old->euid, old->suid); };
	if ((foreign(ruid) || foreign(euid) || foreign(suid)) && !capable_setid(CAP_SETUID))
		return -EPERM;
	cred* n = prepare_creds();
	if (!n)
		return -ENOMEM;
	if (ruid != KEEP)
		n->uid = ruid;
	if (euid != KEEP)
		n->euid = euid;
	if (suid != KEEP)
		n->suid = suid;
	n->fsuid = n->euid;
	return commit_uid_change(n, old, setuid_kind::res);
}

long sys_setfsuid(pt_regs* regs)
{
	const u32 uid = arg_id(regs->di);
	const cred* old = current_cred();
	const long previous = uid_shown(old->fsuid);
	if (uid == KEEP)
		return previous;
	cred* n = prepare_creds();
	if (!n)
		return previous;
	const bool allowed = uid == old->uid || uid == old->euid || uid == old->suid || uid == old->fsuid ||
			     capable_setid(CAP_SETUID);
	if (allowed && uid != old->fsuid) {
		n->fsuid = uid;
		if (cap_rule_fix_setuid(n, old, static_cast<int>(setuid_kind::fs)) == 0) {
			(void)commit_creds(n);
			return previous;
		}
	}
	abort_creds(n);
	return previous;
}

long sys_setgid(pt_regs* regs)
{
	const u32 gid = arg_id(regs->di);
	if (gid == KEEP)
		return -EINVAL;
	const cred* old = current_cred();
	cred* n = prepare_creds();
	if (!n)
		return -ENOMEM;
	if (capable_setid(CAP_SETGID)) {
		n->gid = n->egid = n->sgid = n->fsgid = gid;
	} else if (gid == old->gid || gid == old->sgid) {
		n->egid = n->fsgid = gid;
	} else {
		abort_creds(n);
		return -EPERM;
	}
	return commit_creds(n);
}

long sys_setregid(pt_regs* regs)
{
	const u32 rgid = arg_id(regs->di), egid = arg_id(regs->si);
	const cred* old = current_cred();
	cred* n = prepare_creds();
	if (!n)
		return -ENOMEM;
	const bool privileged = capable_setid(CAP_SETGID);
	if ((rgid != KEEP && rgid != old->gid && rgid != old->egid && !privileged) ||
	    (egid != KEEP && !is_one_of(egid, old->gid, old->egid, old->sgid) && !privileged)) {
		abort_creds(n);
		return -EPERM;
	}
	if (rgid != KEEP)
		n->gid = rgid;
	if (egid != KEEP)
		n->egid = egid;
	if (rgid != KEEP || (egid != KEEP && egid != old->gid))
		n->sgid = n->egid;
	n->fsgid = n->egid;
	return commit_creds(n);
}

long sys_setresgid(pt_regs* regs)
{
	const u32 rgid = arg_id(regs->di), egid = arg_id(regs->si), sgid = arg_id(regs->dx);
	const cred* old = current_cred();
	if ((rgid == KEEP || rgid == old->gid) && (egid == KEEP || (egid == old->egid && egid == old->fsgid)) &&
	    (sgid == KEEP || sgid == old->sgid))
		return 0;
	auto foreign = [old](u32 id) { return id != KEEP && !is_one_of(id, old->gid, old->egid, old->sgid); };
	if ((foreign(rgid) || foreign(egid) || foreign(sgid)) && !capable_setid(CAP_SETGID))
		return -EPERM;
	cred* n = prepare_creds();
	if (!n)
		return -ENOMEM;
	if (rgid != KEEP)
		n->gid = rgid;
	if (egid != KEEP)
		n->egid = egid;
	if (sgid != KEEP)
		n->sgid = sgid;
	n->fsgid = n->egid;
	return commit_creds(n);
}

long sys_setfsgid(pt_regs* regs)
{
	const u32 gid = arg_id(regs->di);
	const cred* old = current_cred();
	const long previous = gid_shown(old->fsgid);
	if (gid == KEEP)
		return previous;
	const bool allowed = gid == old->gid || gid == old->egid || gid == old->sgid || gid == old->fsgid ||
			     capable_setid(CAP_SETGID);
	if (!allowed || gid == old->fsgid)
		return previous;
	if (cred* n = prepare_creds()) {
		n->fsgid = gid;
		(void)commit_creds(n);
	}
	return previous;
}

namespace {

long put_three_ids(u32 a, u32 b, u32 c, unsigned long ua, unsigned long ub, unsigned long uc)
{
	const u32 ids[3] = {a, b, c};
	const unsigned long dest[3] = {ua, ub, uc};
	for (int i = 0; i < 3; i++)
		if (copy_to_user(reinterpret_cast<void*>(dest[i]), &ids[i], sizeof(u32)))
			return -EFAULT;
	return 0;
}

} // namespace

long sys_getresuid(pt_regs* regs)
{
	const cred* c = current_cred();
	return put_three_ids(uid_shown(c->uid), uid_shown(c->euid), uid_shown(c->suid), regs->di, regs->si, regs->dx);
}

long sys_getresgid(pt_regs* regs)
{
	const cred* c = current_cred();
	return put_three_ids(gid_shown(c->gid), gid_shown(c->egid), gid_shown(c->sgid), regs->di, regs->si, regs->dx);
}

} // namespace tarvo
