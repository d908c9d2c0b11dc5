#include "dir_ops.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace initramfs_test {

namespace {

int root(void* ctx) { return static_cast<DirTarget*>(ctx)->root_fd; }
int result(int rc) { return rc < 0 ? -errno : rc; }

int op_lstat_mode(void* ctx, const char* path, uint32_t* mode)
{
	struct stat st;
	if (fstatat(root(ctx), path, &st, AT_SYMLINK_NOFOLLOW) < 0)
		return -errno;
	*mode = st.st_mode;
	return 0;
}

int op_mkdir(void* ctx, const char* path, uint32_t mode) { return result(mkdirat(root(ctx), path, mode & 07777)); }

int op_mknod(void* ctx, const char* path, uint32_t mode, uint32_t major, uint32_t minor)
{
	return result(mknodat(root(ctx), path, mode, makedev(major, minor)));
}

int op_symlink(void* ctx, const char* target, const char* path) { return result(symlinkat(target, root(ctx), path)); }

int op_link(void* ctx, const char* old_path, const char* new_path)
{
	return result(linkat(root(ctx), old_path, root(ctx), new_path, 0));
}

int op_unlink(void* ctx, const char* path) { return result(unlinkat(root(ctx), path, 0)); }
int op_rmdir(void* ctx, const char* path) { return result(unlinkat(root(ctx), path, AT_REMOVEDIR)); }

int op_lchown(void* ctx, const char* path, uint32_t uid, uint32_t gid)
{
	return result(fchownat(root(ctx), path, uid, gid, AT_SYMLINK_NOFOLLOW));
}

int op_chmod(void* ctx, const char* path, uint32_t mode) { return result(fchmodat(root(ctx), path, mode & 07777, 0)); }

tarvo::unpack_file* op_open_write(void* ctx, const char* path, bool truncate, uint32_t mode, int* err)
{
	int fd = openat(root(ctx), path, O_WRONLY | O_CREAT | O_NOFOLLOW | (truncate ? O_TRUNC : 0), mode & 07777);
	if (fd < 0) {
		*err = -errno;
		return nullptr;
	}
	return reinterpret_cast<tarvo::unpack_file*>(static_cast<intptr_t>(fd + 1));
}

int fd_of(tarvo::unpack_file* f) { return static_cast<int>(reinterpret_cast<intptr_t>(f)) - 1; }

int op_set_size(void*, tarvo::unpack_file* f, uint64_t size) { return result(ftruncate(fd_of(f), static_cast<off_t>(size))); }

long op_write(void*, tarvo::unpack_file* f, const void* buf, size_t len, uint64_t pos)
{
	ssize_t n = pwrite(fd_of(f), buf, len, static_cast<off_t>(pos));
	return n < 0 ? -errno : n;
}

void op_close(void*, tarvo::unpack_file* f) { close(fd_of(f)); }

} // namespace

const tarvo::unpack_fs_ops dir_ops = {
	op_lstat_mode, op_mkdir, op_mknod, op_symlink, op_link, op_unlink, op_rmdir,
	op_lchown, op_chmod, op_open_write, op_set_size, op_write, op_close,
};

} // namespace initramfs_test
