// Credentials and capabilities for the permission tests.
#include <tarvo/capability.h>
#include <tarvo/cred.h>

#include "perm_seams.h"

namespace tarvo {

namespace {
cred caller = { .usage = 1L << 40 };
} // namespace

const cred* current_cred() { return &caller; }
void __put_cred(cred*) {}
bool capable(int cap) { return (caller.cap_effective >> cap) & 1; }

} // namespace tarvo

namespace fs_perm_host {

void set_caller(tarvo::u32 uid, tarvo::u32 gid, tarvo::u64 caps)
{
	tarvo::cred* c = const_cast<tarvo::cred*>(tarvo::current_cred());
	c->uid = c->euid = c->fsuid = uid;
	c->gid = c->egid = c->fsgid = gid;
	c->cap_effective = caps;
}

} // namespace fs_perm_host
