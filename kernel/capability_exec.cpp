// File capabilities and the capability rule of exec.
#include <tarvo/capability.h>
#include <tarvo/cred.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/string.h>

namespace tarvo {

// "no_file_caps": programs' file capabilities are ignored at exec.
static bool file_caps_enabled = true;

static int __init file_caps_disable(char*)
{
	file_caps_enabled = false;
	return 0;
}
__setup("no_file_caps", file_caps_disable);

static u32 le32_at(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

int file_caps_decode(const void* value, long len, file_caps* caps)
{
	memset(caps, 0, sizeof(*caps));
	if (len == -ENODATA || len == -EOPNOTSUPP)
		return -ENODATA;
	if (len < 0)
		return static_cast<int>(len);
	if (len < 4)
		return -EINVAL;
	const auto* b = static_cast<const u8*>(value);
	caps->magic = le32_at(b);
	const u32 revision = caps->magic & VFS_CAP_REVISION_MASK;
	unsigned int size;
	switch (revision) {
	case VFS_CAP_REVISION_1:
		size = XATTR_CAPS_SZ_1;
		break;
	case VFS_CAP_REVISION_2:
		size = XATTR_CAPS_SZ_2;
		break;
	case VFS_CAP_REVISION_3:
		size = XATTR_CAPS_SZ_3;
		break;
	default:
		return -EINVAL;
	}
	if (static_cast<unsigned long>(len) != size)
		return -EINVAL;
	caps->rootid = revision == VFS_CAP_REVISION_3 ? le32_at(b + 20) : 0;
	// Only the initial namespace exists: capabilities owned by another
	// root id are not ours, and are ignored.
	if (caps->rootid != 0)
		return -ENODATA;
	caps->permitted = le32_at(b + 4);
	caps->inheritable = le32_at(b + 8);
	if (revision != VFS_CAP_REVISION_1) {
		caps->permitted |= static_cast<u64>(le32_at(b + 12)) << 32;
		caps->inheritable |= static_cast<u64>(le32_at(b + 16)) << 32;
	}
	caps->permitted &= CAP_FULL_SET;
	caps->inheritable &= CAP_FULL_SET;
	return 0;
}

static bool ambient_invariant_ok(const cred* c)
{
	return cap_subset(c->cap_ambient, c->cap_permitted & c->cap_inheritable);
}

// The program's own capabilities into the new permitted set. Sets
// *effective and *has_fcap; an error fails the exec.
static int exec_apply_file_caps(const exec_cap_request* req, cred* n, bool* effective, bool* has_fcap)
{
	n->cap_permitted = 0;
	if (!file_caps_enabled || req->ignore_file_caps)
		return 0;
	file_caps caps;
	int err = file_caps_decode(req->caps_value, req->caps_len, &caps);
	if (err == -ENODATA)
		return 0;
	if (err == -EINVAL)
		pr_notice("Invalid argument reading file caps for %s\n", req->filename);
	if (err)
		return err;
	*effective = caps.magic & VFS_CAP_FLAGS_EFFECTIVE;
	*has_fcap = true;
	n->cap_permitted = (n->cap_bset & caps.permitted) | (n->cap_inheritable & caps.inheritable);
	if (*effective && !cap_subset(caps.permitted, n->cap_permitted)) {
		n->cap_permitted = 0;
		return -EPERM;
	}
	return 0;
}

// Root runs with every capability its bounding and inheritable sets allow.
static void exec_root_privileges(cred* n, const cred* old, bool has_fcap, bool* effective)
{
	if (get_current()->cred->securebits & SECBIT_NOROOT)
		return;
	if (has_fcap && n->uid != 0 && n->euid == 0) {
		pr_info_once("warning: `%s' has both setuid-root and effective capabilities. Therefore not raising all "
			     "capabilities.\n",
			     task_comm(get_current()));
		return;
	}
	if (n->euid == 0 || n->uid == 0)
		n->cap_permitted = old->cap_bset | old->cap_inheritable;
	if (n->euid == 0)
		*effective = true;
}

int cap_rule_exec(exec_cap_request* req, cred* n, const cred* old)
{
	req->secure_exec = false;
	req->clear_personality = false;
	if (WARN_ON(!ambient_invariant_ok(old)))
		return -EPERM;
	bool effective = false, has_fcap = false;
	if (int err = exec_apply_file_caps(req, n, &effective, &has_fcap))
		return err;
	exec_root_privileges(n, old, has_fcap, &effective);

	const bool gained = !cap_subset(n->cap_permitted, old->cap_permitted);
	if (gained)
		req->clear_personality = true;
	const bool setid = n->euid != old->uid || n->egid != old->gid;
	if ((setid || gained) && (req->unsafe || !req->tracer_capable)) {
		if (cap_check(old, CAP_SETUID) || req->no_new_privs) {
			n->euid = n->uid;
			n->egid = n->gid;
		}
		n->cap_permitted &= old->cap_permitted;
	}
	n->suid = n->fsuid = n->euid;
	n->sgid = n->fsgid = n->egid;
	if (has_fcap || setid)
		n->cap_ambient = 0;
	n->cap_permitted |= n->cap_ambient;
	n->cap_effective = effective ? n->cap_permitted : n->cap_ambient;
	if (WARN_ON(!ambient_invariant_ok(n)))
		return -EPERM;
	n->securebits &= ~SECBIT_KEEP_CAPS;
	req->secure_exec = setid || (n->uid != 0 && (effective || !cap_subset(n->cap_permitted, n->cap_ambient)));
	return 0;
}

} // namespace tarvo
