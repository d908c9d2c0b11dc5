// The twelve extended-attribute calls: set, get, list and remove, each by
// path (following a final symbolic link or not) and by descriptor. The
// path forms check and copy their arguments before the lookup; the
// descriptor forms look the descriptor up first.
#include <tarvo/fs.h> // before errno.h: it declares ENOPARAM itself
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fdtable.h>
#include <tarvo/namei.h>
#include <tarvo/string.h>
#include <tarvo/syscalls.h>
#include <tarvo/util.h>
#include <tarvo/xattr.h>

#include "../namei_internal.h"

namespace tarvo {

namespace {

constexpr size_t NAME_BUFFER = XATTR_NAME_MAX + 1;

[[nodiscard]] const char* user_chars(unsigned long v) { return reinterpret_cast<const char*>(v); }

// The caller's attribute name. An empty one, or one that fills the whole
// buffer, is out of range.
struct name_arg {
	char chars[NAME_BUFFER];

	[[nodiscard]] int copy_in(unsigned long uname)
	{
		long len = strncpy_from_user(chars, user_chars(uname), NAME_BUFFER);
		if (len < 0)
			return static_cast<int>(len);
		if (len == 0 || len == static_cast<long>(NAME_BUFFER))
			return -ERANGE;
		return 0;
	}
};

// A kernel buffer for a value or a list, freed with its owner.
struct kernel_buffer {
	void* bytes = nullptr;
	size_t size = 0;

	kernel_buffer() = default;
	kernel_buffer(const kernel_buffer&) = delete;
	kernel_buffer& operator=(const kernel_buffer&) = delete;
	~kernel_buffer() { kvfree(bytes); }

	// A zeroed buffer for a result the caller asked at most `asked`
	// bytes of (capped at the largest value); none when it asked 0.
	[[nodiscard]] int for_result(size_t asked)
	{
		size = asked < XATTR_SIZE_MAX ? asked : XATTR_SIZE_MAX;
		if (!size)
			return 0;
		bytes = kvzalloc(size, GFP_KERNEL);
		return bytes ? 0 : -ENOMEM;
	}

	// A copy of the caller's value.
	[[nodiscard]] int copy_in(unsigned long uvalue, size_t n)
	{
		size = n;
		if (!n)
			return 0;
		void* copy = vmemdup_user(reinterpret_cast<const void*>(uvalue), n);
		if (IS_ERR(copy))
			return static_cast<int>(PTR_ERR(copy));
		bytes = copy;
		return 0;
	}

	// A positive result goes back to the caller when it gave a size; a
	// result too large for the largest buffer is too big, not out of range.
	[[nodiscard]] long copy_out(long result, unsigned long udst) const
	{
		if (result == -ERANGE && size >= XATTR_SIZE_MAX)
			return -E2BIG;
		if (result > 0 && size && copy_to_user(reinterpret_cast<void*>(udst), bytes, static_cast<size_t>(result)))
			return -EFAULT;
		return result;
	}
};

// setxattr's arguments, checked and copied in.
struct set_args {
	name_arg name;
	kernel_buffer value;
	int flags;

	[[nodiscard]] int copy_in(const pt_regs* regs)
	{
		flags = static_cast<int>(regs->r8);
		if (flags & ~(XATTR_CREATE | XATTR_REPLACE))
			return -EINVAL;
		if (int err = name.copy_in(regs->si))
			return err;
		if (regs->r10 > XATTR_SIZE_MAX)
			return -E2BIG;
		return value.copy_in(regs->dx, regs->r10);
	}
};

// The work of a call on a resolved object: its mount and dentry.
[[nodiscard]] long set_on(mount_view* mnt, dentry* d, const set_args& a)
{
	int err = mnt_want_write(mnt);
	if (err)
		return err;
	if (xattr_is_acl_name(a.name.chars))
		err = -EOPNOTSUPP;
	else
		err = vfs_setxattr(mount_idmap_of(mnt), d, a.name.chars, a.value.bytes, a.value.size, a.flags);
	mnt_drop_write(mnt);
	return err;
}

[[nodiscard]] long get_on(mount_view* mnt, dentry* d, const name_arg& name, unsigned long uvalue, size_t asked)
{
	kernel_buffer value;
	if (int err = value.for_result(asked))
		return err;
	if (xattr_is_acl_name(name.chars))
		return -EOPNOTSUPP;
	long len = vfs_getxattr(mount_idmap_of(mnt), d, name.chars, value.bytes, value.size);
	return value.copy_out(len, uvalue);
}

[[nodiscard]] long list_on(dentry* d, unsigned long ulist, size_t asked)
{
	kernel_buffer list;
	if (int err = list.for_result(asked))
		return err;
	long len = vfs_listxattr(d, static_cast<char*>(list.bytes), list.size);
	return list.copy_out(len, ulist);
}

[[nodiscard]] long remove_on(mount_view* mnt, dentry* d, const name_arg& name)
{
	int err = mnt_want_write(mnt);
	if (err)
		return err;
	if (xattr_is_acl_name(name.chars))
		err = -EOPNOTSUPP;
	else
		err = vfs_removexattr(mount_idmap_of(mnt), d, name.chars);
	mnt_drop_write(mnt);
	return err;
}

// Runs work on the object a descriptor names (-EBADF when none).
template <typename Work>
[[nodiscard]] long on_descriptor(unsigned long fd, Work work)
{
	fd_ref ref = fdget(static_cast<unsigned int>(fd));
	file* f = fd_file(ref);
	if (!f)
		return -EBADF;
	long result = work(f->f_location.p_mount, f->f_location.p_dentry);
	fd_put(ref);
	return result;
}

[[nodiscard]] long setxattr_path(pt_regs* regs, u32 lookup)
{
	set_args a;
	if (int err = a.copy_in(regs))
		return err;
	return on_user_path(AT_FDCWD, user_chars(regs->di), lookup,
			    [&](path* p) { return static_cast<int>(set_on(p->p_mount, p->p_dentry, a)); });
}

[[nodiscard]] long getxattr_path(pt_regs* regs, u32 lookup)
{
	name_arg name;
	if (int err = name.copy_in(regs->si))
		return err;
	return on_user_path(AT_FDCWD, user_chars(regs->di), lookup, [&](path* p) {
		return static_cast<int>(get_on(p->p_mount, p->p_dentry, name, regs->dx, regs->r10));
	});
}

[[nodiscard]] long listxattr_path(pt_regs* regs, u32 lookup)
{
	return on_user_path(AT_FDCWD, user_chars(regs->di), lookup,
			    [&](path* p) { return static_cast<int>(list_on(p->p_dentry, regs->si, regs->dx)); });
}

[[nodiscard]] long removexattr_path(pt_regs* regs, u32 lookup)
{
	name_arg name;
	if (int err = name.copy_in(regs->si))
		return err;
	return on_user_path(AT_FDCWD, user_chars(regs->di), lookup,
			    [&](path* p) { return static_cast<int>(remove_on(p->p_mount, p->p_dentry, name)); });
}

} // namespace

long sys_setxattr(pt_regs* regs) { return setxattr_path(regs, LK_FOLLOW); }
long sys_lsetxattr(pt_regs* regs) { return setxattr_path(regs, 0); }
long sys_getxattr(pt_regs* regs) { return getxattr_path(regs, LK_FOLLOW); }
long sys_lgetxattr(pt_regs* regs) { return getxattr_path(regs, 0); }
long sys_listxattr(pt_regs* regs) { return listxattr_path(regs, LK_FOLLOW); }
long sys_llistxattr(pt_regs* regs) { return listxattr_path(regs, 0); }
long sys_removexattr(pt_regs* regs) { return removexattr_path(regs, LK_FOLLOW); }
long sys_lremovexattr(pt_regs* regs) { return removexattr_path(regs, 0); }

long sys_fsetxattr(pt_regs* regs)
{
	return on_descriptor(regs->di, [regs](mount_view* mnt, dentry* d) {
		set_args a;
		int err = a.copy_in(regs);
		return err ? err : set_on(mnt, d, a);
	});
}

long sys_fgetxattr(pt_regs* regs)
{
	return on_descriptor(regs->di, [regs](mount_view* mnt, dentry* d) {
		name_arg name;
		int err = name.copy_in(regs->si);
		return err ? err : get_on(mnt, d, name, regs->dx, regs->r10);
	});
}

long sys_flistxattr(pt_regs* regs)
{
	return on_descriptor(regs->di, [regs](mount_view*, dentry* d) { return list_on(d, regs->si, regs->dx); });
}

long sys_fremovexattr(pt_regs* regs)
{
	return on_descriptor(regs->di, [regs](mount_view* mnt, dentry* d) {
		name_arg name;
		int err = name.copy_in(regs->si);
		return err ? err : remove_on(mnt, d, name);
	});
}

} // namespace tarvo
