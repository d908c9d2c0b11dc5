// File-system usage statistics: the super block's statfs over a zeroed
// record, the flags of the mount it was reached through, and the statfs,
// fstatfs and ustat calls.
#include <tarvo/fs.h> // before errno.h: it declares ENOPARAM itself
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fdtable.h>
#include <tarvo/fs/statfs.h>
#include <tarvo/kdev_t.h>
#include <tarvo/namei.h>
#include <tarvo/string.h>
#include <tarvo/syscalls.h>

namespace tarvo {

namespace {

// Mount flag → reported flag, then super-block flag → reported flag.
struct flag_map {
	u64 from;
	u64 to;
};
constexpr flag_map mount_flags_shown[] = {
	{MNT_READONLY, ST_RDONLY}, {MNT_NOSUID, ST_NOSUID},	     {MNT_NODEV, ST_NODEV},
	{MNT_NOEXEC, ST_NOEXEC},   {MNT_NOATIME, ST_NOATIME},	     {MNT_NODIRATIME, ST_NODIRATIME},
	{MNT_RELATIME, ST_RELATIME}, {MNT_NOSYMFOLLOW, ST_NOSYMFOLLOW},
};
constexpr flag_map super_flags_shown[] = {
	{SB_RDONLY, ST_RDONLY}, {SB_SYNCHRONOUS, ST_SYNCHRONOUS}, {SB_MANDLOCK, ST_MANDLOCK}};

[[nodiscard]] u64 flags_shown(const mount_view* m, const vfs_superblock* sb)
{
	u64 shown = ST_VALID;
	int mflags = READ_ONCE(m->mv_flags);
	for (const flag_map& f : mount_flags_shown)
		if (static_cast<u64>(mflags) & f.from)
			shown |= f.to;
	u64 sflags = READ_ONCE(sb->flags);
	for (const flag_map& f : super_flags_shown)
		if (sflags & f.from)
			shown |= f.to;
	return shown;
}

[[nodiscard]] long copy_statfs_out(const kstatfs* st, unsigned long ubuf)
{
	return copy_to_user(reinterpret_cast<void*>(ubuf), st, sizeof(*st)) ? -EFAULT : 0;
}

// The user's 32-bit device number: major in bits 8-19, minor in bits 0-7
// and 20-31.
[[nodiscard]] u32 user_dev_decode(u32 dev) { return MKDEV((dev & 0xfff00) >> 8, (dev & 0xff) | ((dev >> 12) & 0xfff00)); }

[[nodiscard]] int statfs_by_name(const char* upath, u32 extra, kstatfs* st)
{
	path p;
	int err = user_path_at(AT_FDCWD, upath, LK_FOLLOW | LK_AUTOMOUNT | extra, &p);
	if (err)
		return err;
	err = vfs_statfs(&p, st);
	path_put(&p);
	return err;
}

} // namespace

int statfs_of_dentry(dentry* d, kstatfs* buf)
{
	const superblock_ops* ops = d->d_super->ops;
	if (!ops || !ops->statfs)
		return -ENOSYS;
	memset(buf, 0, sizeof(*buf));
	int err = ops->statfs(d, buf);
	if (!err && !buf->f_frsize)
		buf->f_frsize = buf->f_bsize;
	return err;
}

int vfs_statfs(const path* p, kstatfs* buf)
{
	int err = statfs_of_dentry(p->p_dentry, buf);
	if (!err)
		buf->f_flags = flags_shown(p->p_mount, p->p_dentry->d_super);
	return err;
}

int vfs_get_fsid(dentry* d, kernel_fsid* fsid)
{
	kstatfs st;
	int err = statfs_of_dentry(d, &st);
	if (!err)
		*fsid = st.f_fsid;
	return err;
}

long sys_statfs(pt_regs* regs)
{
	const char* upath = reinterpret_cast<const char*>(regs->di);
	kstatfs st;
	int err = statfs_by_name(upath, 0, &st);
	// A stale handle is worth one more walk with every entry revalidated.
	if (err == -ESTALE)
		err = statfs_by_name(upath, LK_REVAL, &st);
	return err ? err : copy_statfs_out(&st, regs->si);
}

long sys_fstatfs(pt_regs* regs)
{
	fd_ref ref = fd_get_raw(static_cast<unsigned int>(regs->di)); // path-only descriptors too
	file* f = fd_file(ref);
	if (!f)
		return -EBADF;
	kstatfs st;
	int err = vfs_statfs(&f->f_location, &st);
	fd_put(ref);
	return err ? err : copy_statfs_out(&st, regs->si);
}

long sys_ustat(pt_regs* regs)
{
	vfs_superblock* sb = super_by_dev(user_dev_decode(static_cast<u32>(regs->di)), false);
	if (!sb)
		return -EINVAL;
	kstatfs st;
	int err = statfs_of_dentry(sb->root, &st);
	drop_super(sb);
	if (err)
		return err;
	user_ustat u = {};
	u.f_tfree = static_cast<s32>(st.f_bfree);
	u.f_tinode = st.f_ffree;
	return copy_to_user(reinterpret_cast<void*>(regs->si), &u, sizeof(u)) ? -EFAULT : 0;
}

} // namespace tarvo
