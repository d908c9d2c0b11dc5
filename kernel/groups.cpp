// Supplementary groups: the list's lifetime and the getgroups and
// setgroups calls.
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <tarvo/capability.h>
#include <tarvo/cred.h>
#include <tarvo/errno.h>
#include <tarvo/groups.h>
#include <tarvo/sort.h>
#include <tarvo/syscalls.h>
#include <tarvo/util.h>

namespace tarvo {

extern int overflowgid;

group_info* groups_alloc(int count)
{
	size_t bytes;
	if (count < 0 || __builtin_mul_overflow(static_cast<size_t>(count), sizeof(u32), &bytes) ||
	    __builtin_add_overflow(bytes, sizeof(group_info), &bytes))
		return nullptr;
	auto* gi = static_cast<group_info*>(kvmalloc(bytes, GFP_KERNEL_ACCOUNT));
	if (!gi)
		return nullptr;
	refcount_set(&gi->usage, 1);
	gi->ngroups = count;
	return gi;
}

void groups_free(group_info* gi) { kvfree(gi); }

namespace {

int gid_compare(const void* a, const void* b)
{
	u32 x = *static_cast<const u32*>(a), y = *static_cast<const u32*>(b);
	return (x > y) - (x < y);
}

} // namespace

void groups_sort(group_info* gi) { sort(gi->gid, static_cast<size_t>(gi->ngroups), sizeof(u32), gid_compare, nullptr); }

void set_groups(cred* c, group_info* gi)
{
	(void)get_group_info(gi);
	put_group_info(c->group_info);
	c->group_info = gi;
}

int set_current_groups(group_info* gi)
{
	cred* n = prepare_creds();
	if (!n)
		return -ENOMEM;
	set_groups(n, gi);
	return commit_creds(n);
}

long sys_getgroups(pt_regs* regs)
{
	const int count = static_cast<int>(regs->di);
	if (count < 0)
		return -EINVAL;
	const group_info* gi = current_cred()->group_info;
	const int ngroups = gi ? gi->ngroups : 0;
	if (count == 0)
		return ngroups;
	if (count < ngroups)
		return -EINVAL;
	auto* out = reinterpret_cast<u32*>(regs->si);
	for (int i = 0; i < ngroups; i++) {
		u32 shown = gi->gid[i] == INVALID_ID ? static_cast<u32>(overflowgid) : gi->gid[i];
		if (copy_to_user(out + i, &shown, sizeof(shown)))
			return -EFAULT;
	}
	return ngroups;
}

long sys_setgroups(pt_regs* regs)
{
	if (!capable_setid(CAP_SETGID))
		return -EPERM;
	const unsigned int count = static_cast<unsigned int>(regs->di);
	if (count > static_cast<unsigned int>(NGROUPS_MAX))
		return -EINVAL;
	group_info* gi = groups_alloc(static_cast<int>(count));
	if (!gi)
		return -ENOMEM;
	long err = 0;
	if (copy_from_user(gi->gid, reinterpret_cast<const u32*>(regs->si), count * sizeof(u32)))
		err = -EFAULT;
	for (unsigned int i = 0; !err && i < count; i++)
		if (gi->gid[i] == INVALID_ID)
			err = -EINVAL;
	if (!err) {
		groups_sort(gi);
		err = set_current_groups(gi);
	}
	put_group_info(gi);
	return err;
}

} // namespace tarvo
