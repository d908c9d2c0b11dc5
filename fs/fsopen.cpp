// The file-system configuration calls: fsopen opens a context for a named
// type as a descriptor, fsconfig sets parameters and creates or
// reconfigures the instance, fspick opens a context on a mounted instance
// for reconfiguration; reading the descriptor returns the logged messages.
#include <tarvo/fs/anon_inodes.h>
#include <tarvo/fs/fsconfig.h>

#include <tarvo/capability.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fdtable.h>
#include <tarvo/file.h>
#include <tarvo/namei.h>
#include <tarvo/open.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/util.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>

namespace tarvo {

namespace {

constexpr unsigned int FSOPEN_CLOEXEC = 0x1;
constexpr unsigned int FSPICK_CLOEXEC = 0x1, FSPICK_SYMLINK_NOFOLLOW = 0x2, FSPICK_NO_AUTOMOUNT = 0x4,
		       FSPICK_EMPTY_PATH = 0x8;
constexpr long KEY_MAX = 256;
constexpr unsigned long BLOB_MAX = 1024 * 1024;

ssize_t fscontext_read(file* f, char* ubuf, size_t len, s64*)
{
	auto* fc = static_cast<fs_context*>(f->f_private);
	if (int err = mutex_lock_interruptible(&fc->uapi_mutex))
		return err;
	bool owned = false;
	int err = 0;
	char* msg = context_log_take(fc->log.log, len, &owned, &err);
	mutex_unlock(&fc->uapi_mutex);
	if (!msg)
		return err;
	size_t n = strlen(msg);
	ssize_t ret = copy_to_user(ubuf, msg, n) ? -EFAULT : ssize_t(n);
	if (owned)
		kfree(msg);
	return ret;
}

int fscontext_release(inode*, file* f)
{
	if (auto* fc = static_cast<fs_context*>(f->f_private))
		put_fs_context(fc);
	return 0;
}

const file_operations fscontext_fops = {
	.read = fscontext_read,
	.release = fscontext_release,
};

int fscontext_create_fd(fs_context* fc, unsigned int o_flags)
{
	int fd = anon_inode_getfd("[fscontext]", &fscontext_fops, fc, int(O_RDWR | o_flags));
	if (fd < 0)
		put_fs_context(fc);
	return fd;
}

int fscontext_alloc_log(fs_context* fc)
{
	fc->log.log = context_log_alloc(fc->type->owner);
	return fc->log.log ? 0 : -ENOMEM;
}

} // namespace

int fsopen_kernel(const char* type_name, unsigned int flags)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (flags & ~FSOPEN_CLOEXEC)
		return -EINVAL;
	file_system_type* type = get_fs_type(type_name);
	if (!type)
		return -ENODEV;
	fs_context* fc = fs_context_for_mount(type, 0);
	fs_type_put(type);
	if (IS_ERR(fc))
		return int(PTR_ERR(fc));
	fc->phase = FS_CONTEXT_CREATE_PARAMS;
	if (fscontext_alloc_log(fc)) {
		put_fs_context(fc);
		return -ENOMEM;
	}
	return fscontext_create_fd(fc, (flags & FSOPEN_CLOEXEC) ? O_CLOEXEC : 0);
}

fs_context* fscontext_of(file* f) { return f && f->f_op == &fscontext_fops ? static_cast<fs_context*>(f->f_private) : nullptr; }

int fsconfig_locked(fs_context* fc, unsigned int cmd, fs_param_record* param)
{
	if (int err = context_reinit_if_cleaned(fc))
		return err;
	switch (cmd) {
	case FSCONFIG_CMD_CREATE:
	case FSCONFIG_CMD_CREATE_EXCL: {
		if (fc->phase != FS_CONTEXT_CREATE_PARAMS)
			return -EBUSY;
		if (!fc_mount_permitted(fc))
			return -EPERM;
		fc->phase = FS_CONTEXT_CREATING;
		fc->exclusive = cmd == FSCONFIG_CMD_CREATE_EXCL;
		int err = vfs_get_tree(fc);
		if (err) {
			fc->phase = FS_CONTEXT_FAILED;
			return err;
		}
		up_write(&fc->root->d_super->s_umount);
		fc->phase = FS_CONTEXT_AWAITING_MOUNT;
		return 0;
	}
	case FSCONFIG_CMD_RECONFIGURE: {
		if (fc->phase != FS_CONTEXT_RECONF_PARAMS)
			return -EBUSY;
		fc->phase = FS_CONTEXT_RECONFIGURING;
		if (!capable(CAP_SYS_ADMIN)) {
			fc->phase = FS_CONTEXT_FAILED;
			return -EPERM;
		}
		vfs_superblock* sb = fc->root->d_super;
		down_write(&sb->s_umount);
		int err = super_reconfigure(fc);
		up_write(&sb->s_umount);
		if (err) {
			fc->phase = FS_CONTEXT_FAILED;
			return err;
		}
		context_reset_after_reconfigure(fc);
		return 0;
	}
	default:
		if (fc->phase != FS_CONTEXT_CREATE_PARAMS && fc->phase != FS_CONTEXT_RECONF_PARAMS)
			return -EBUSY;
		return vfs_parse_fs_param(fc, param);
	}
}

namespace {

// The argument rules of each command, checked before anything is copied.
int fsconfig_check_args(unsigned int cmd, const void* key, const void* value, int aux)
{
	switch (cmd) {
	case FSCONFIG_SET_FLAG:
		return (!key || value || aux) ? -EINVAL : 0;
	case FSCONFIG_SET_STRING:
		return (!key || !value || aux) ? -EINVAL : 0;
	case FSCONFIG_SET_BINARY:
		return (!key || !value || aux <= 0 || static_cast<unsigned long>(aux) > BLOB_MAX) ? -EINVAL : 0;
	case FSCONFIG_SET_PATH:
	case FSCONFIG_SET_PATH_EMPTY:
		return (!key || !value || (aux != AT_FDCWD && aux < 0)) ? -EINVAL : 0;
	case FSCONFIG_SET_FD:
		return (!key || value || aux < 0) ? -EINVAL : 0;
	case FSCONFIG_CMD_CREATE:
	case FSCONFIG_CMD_RECONFIGURE:
	case FSCONFIG_CMD_CREATE_EXCL:
		return (key || value || aux) ? -EINVAL : 0;
	default:
		return -EOPNOTSUPP;
	}
}

// A user string of at most KEY_MAX bytes with its NUL, in a new buffer.
char* string_from_user(const char* ustr, long* err)
{
	auto* buf = static_cast<char*>(kmalloc(KEY_MAX, GFP_KERNEL));
	if (!buf) {
		*err = -ENOMEM;
		return nullptr;
	}
	long len = strncpy_from_user(buf, ustr, KEY_MAX);
	if (len < 0 || len == KEY_MAX) {
		kfree(buf);
		*err = len < 0 ? len : -EINVAL;
		return nullptr;
	}
	return buf;
}

} // namespace

long fsconfig_user(int fd, unsigned int cmd, const char* ukey, const void* uvalue, int aux)
{
	if (fd < 0)
		return -EINVAL;
	if (int err = fsconfig_check_args(cmd, ukey, uvalue, aux))
		return err;
	fd_ref ref = fdget(static_cast<unsigned int>(fd));
	file* f = fd_file(ref);
	if (!f)
		return -EBADF;
	fs_context* fc = fscontext_of(f);
	long ret = 0;
	fs_param_record param{};
	path_name* name = nullptr;
	if (!fc) {
		ret = -EINVAL;
		goto out_file;
	}
	if (!fc->type->init_context) {
		// Legacy types take flags and strings only.
		if (cmd == FSCONFIG_SET_BINARY || cmd == FSCONFIG_SET_PATH || cmd == FSCONFIG_SET_PATH_EMPTY ||
		    cmd == FSCONFIG_SET_FD || cmd == FSCONFIG_CMD_CREATE_EXCL) {
			ret = -EOPNOTSUPP;
			goto out_file;
		}
	}
	if (ukey) {
		param.key = string_from_user(ukey, &ret);
		if (!param.key)
			goto out_file;
	}
	switch (cmd) {
	case FSCONFIG_SET_FLAG:
		param.kind = fs_value_is_flag;
		break;
	case FSCONFIG_SET_STRING:
		param.kind = fs_value_is_string;
		param.string = string_from_user(static_cast<const char*>(uvalue), &ret);
		if (!param.string)
			goto out_key;
		param.size = strlen(param.string);
		break;
	case FSCONFIG_SET_BINARY:
		param.kind = fs_value_is_blob;
		param.size = u64(aux);
		param.blob = memdup_user_nul(uvalue, size_t(aux));
		if (IS_ERR(param.blob)) {
			ret = PTR_ERR(param.blob);
			param.blob = nullptr;
			goto out_key;
		}
		break;
	case FSCONFIG_SET_PATH:
	case FSCONFIG_SET_PATH_EMPTY:
		name = name_from_user_at(static_cast<const char*>(uvalue),
					 cmd == FSCONFIG_SET_PATH_EMPTY ? AT_EMPTY_NAME : 0);
		if (IS_ERR(name)) {
			ret = PTR_ERR(name);
			name = nullptr;
			goto out_key;
		}
		param.kind = fs_value_is_filename;
		param.name = reinterpret_cast<kernel_name*>(name);
		param.dirfd = aux;
		param.size = strlen(name->pn_chars);
		break;
	case FSCONFIG_SET_FD:
		param.kind = fs_value_is_file;
		param.file_ref = fget(static_cast<unsigned int>(aux));
		if (!param.file_ref) {
			ret = -EBADF;
			goto out_key;
		}
		param.dirfd = aux;
		break;
	default:
		break;
	}
	ret = mutex_lock_interruptible(&fc->uapi_mutex);
	if (!ret) {
		ret = fsconfig_locked(fc, cmd, &param);
		mutex_unlock(&fc->uapi_mutex);
	}
	// Whatever the parser did not take over is freed here.
	if (param.kind == fs_value_is_string)
		kfree(param.string);
	else if (param.kind == fs_value_is_blob)
		kfree(param.blob);
	else if (param.kind == fs_value_is_file && param.file_ref)
		fput(param.file_ref);
	if (name)
		putname(name);
out_key:
	kfree(param.key);
out_file:
	fd_put(ref);
	return ret;
}

long fspick_user(int dfd, const char* upath, unsigned int flags)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (flags & ~(FSPICK_CLOEXEC | FSPICK_SYMLINK_NOFOLLOW | FSPICK_NO_AUTOMOUNT | FSPICK_EMPTY_PATH))
		return -EINVAL;
	u32 lookup = LK_FOLLOW | LK_AUTOMOUNT;
	if (flags & FSPICK_SYMLINK_NOFOLLOW)
		lookup &= ~LK_FOLLOW;
	if (flags & FSPICK_NO_AUTOMOUNT)
		lookup &= ~LK_AUTOMOUNT;
	if (flags & FSPICK_EMPTY_PATH)
		lookup |= LK_EMPTY;
	path target;
	int err = user_path_at(dfd, upath, lookup, &target);
	if (err)
		return err;
	fs_context* fc = nullptr;
	if (target.p_dentry != target.p_mount->mv_root) {
		err = -EINVAL;
	} else {
		fc = fs_context_for_reconfigure(target.p_dentry, 0, 0);
		if (IS_ERR(fc)) {
			err = int(PTR_ERR(fc));
			fc = nullptr;
		} else {
			fc->phase = FS_CONTEXT_RECONF_PARAMS;
			err = fscontext_alloc_log(fc);
		}
	}
	path_put(&target);
	if (err) {
		if (fc)
			put_fs_context(fc);
		return err;
	}
	return fscontext_create_fd(fc, (flags & FSPICK_CLOEXEC) ? O_CLOEXEC : 0);
}

long sys_fsopen(pt_regs* regs)
{
	path_name* name = name_from_user(reinterpret_cast<const char*>(regs->di));
	if (IS_ERR(name))
		return PTR_ERR(name);
	long ret = fsopen_kernel(name->pn_chars, static_cast<unsigned int>(regs->si));
	putname(name);
	return ret;
}

long sys_fsconfig(pt_regs* regs)
{
	return fsconfig_user(static_cast<int>(regs->di), static_cast<unsigned int>(regs->si),
			     reinterpret_cast<const char*>(regs->dx), reinterpret_cast<const void*>(regs->r10),
			     static_cast<int>(regs->r8));
}

long sys_fspick(pt_regs* regs)
{
	return fspick_user(static_cast<int>(regs->di), reinterpret_cast<const char*>(regs->si),
			   static_cast<unsigned int>(regs->dx));
}

} // namespace tarvo
