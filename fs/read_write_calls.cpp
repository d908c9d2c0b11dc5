// read, write, lseek and their positioned and vectored forms. Descriptor
// calls work on a local copy of the file position, stored back when the
// result is not negative; stream files have no position at all.
#include <tarvo/fs.h> // first: its error constants precede <tarvo/errno.h>
#include <asm/ptrace.h>
#include <tarvo/errno.h>
#include <tarvo/fdtable.h>
#include <tarvo/file.h>
#include <tarvo/syscalls.h>
#include <tarvo/uio.h>

namespace tarvo {

namespace {

s64* file_pos_ptr(file* f, s64* local)
{
	if (f->f_open_mode & FM_STREAM)
		return nullptr;
	*local = f->f_position;
	return local;
}

void file_pos_store(file* f, const s64* pos, ssize_t ret)
{
	if (pos && ret >= 0)
		f->f_position = *pos;
}

// A transfer at the file's own position: a local copy, stored back when the
// transfer did not fail.
template <typename Transfer> ssize_t at_file_position(unsigned int fd, Transfer transfer)
{
	fd_ref ref = fd_get_pos(fd);
	file* f = fd_file(ref);
	if (!f)
		return -EBADF;
	s64 local;
	s64* pos = file_pos_ptr(f, &local);
	ssize_t ret = transfer(f, pos);
	file_pos_store(f, pos, ret);
	fd_put_pos(ref);
	return ret;
}

// A transfer at a position the caller gives; files without positions
// (pipes, sockets, ttys) refuse it.
template <typename Transfer>
ssize_t at_given_position(unsigned int fd, s64 pos, unsigned int needed_mode, Transfer transfer)
{
	if (pos < 0)
		return -EINVAL;
	fd_ref ref = fdget(fd);
	file* f = fd_file(ref);
	if (!f)
		return -EBADF;
	ssize_t ret = -ESPIPE;
	if (f->f_open_mode & needed_mode)
		ret = transfer(f, &pos);
	fd_put(ref);
	return ret;
}

ssize_t fd_read(unsigned int fd, char* buf, size_t count)
{
	return at_file_position(fd, [&](file* f, s64* pos) { return vfs_user_read(f, buf, count, pos); });
}

ssize_t fd_write(unsigned int fd, const char* buf, size_t count)
{
	return at_file_position(fd, [&](file* f, s64* pos) { return vfs_user_write(f, buf, count, pos); });
}

ssize_t fd_pread(unsigned int fd, char* buf, size_t count, s64 pos)
{
	return at_given_position(fd, pos, FM_PREAD,
				 [&](file* f, s64* at) { return vfs_user_read(f, buf, count, at); });
}

ssize_t fd_pwrite(unsigned int fd, const char* buf, size_t count, s64 pos)
{
	return at_given_position(fd, pos, FM_PWRITE,
				 [&](file* f, s64* at) { return vfs_user_write(f, buf, count, at); });
}

// readv/writev (and preadv2/pwritev2 at position -1): the current position.
ssize_t fd_vector(unsigned int fd, const io_segment* vec, unsigned int nr, int rw_flags, int direction)
{
	return at_file_position(
		fd, [&](file* f, s64* pos) { return vfs_user_vector(f, vec, nr, pos, rw_flags, direction); });
}

ssize_t fd_pvector(unsigned int fd, const io_segment* vec, unsigned int nr, s64 pos, int rw_flags, int direction)
{
	return at_given_position(fd, pos, direction == READ ? FM_PREAD : FM_PWRITE, [&](file* f, s64* at) {
		return vfs_user_vector(f, vec, nr, at, rw_flags, direction);
	});
}

ssize_t fd_vector2(pt_regs* regs, int direction)
{
	auto fd = static_cast<unsigned int>(regs->di);
	auto* vec = reinterpret_cast<const io_segment*>(regs->si);
	auto nr = static_cast<unsigned int>(regs->dx);
	auto pos = static_cast<s64>(regs->r10);
	auto rw_flags = static_cast<int>(regs->r9);
	if (pos == -1)
		return fd_vector(fd, vec, nr, rw_flags, direction);
	return fd_pvector(fd, vec, nr, pos, rw_flags, direction);
}

} // namespace

long sys_read(pt_regs* regs)
{
	return fd_read(static_cast<unsigned int>(regs->di), reinterpret_cast<char*>(regs->si), regs->dx);
}

long sys_write(pt_regs* regs)
{
	return fd_write(static_cast<unsigned int>(regs->di), reinterpret_cast<const char*>(regs->si), regs->dx);
}

long sys_pread64(pt_regs* regs)
{
	return fd_pread(static_cast<unsigned int>(regs->di), reinterpret_cast<char*>(regs->si), regs->dx,
			static_cast<s64>(regs->r10));
}

long sys_pwrite64(pt_regs* regs)
{
	return fd_pwrite(static_cast<unsigned int>(regs->di), reinterpret_cast<const char*>(regs->si), regs->dx,
			 static_cast<s64>(regs->r10));
}

long sys_lseek(pt_regs* regs)
{
	fd_ref ref = fd_get_pos(static_cast<unsigned int>(regs->di));
	file* f = fd_file(ref);
	if (!f)
		return -EBADF;
	auto whence = static_cast<unsigned int>(regs->dx);
	s64 ret = -EINVAL;
	if (whence <= SEEK_MAX)
		ret = vfs_llseek(f, static_cast<s64>(regs->si), static_cast<int>(whence));
	fd_put_pos(ref);
	return ret;
}

long sys_readv(pt_regs* regs)
{
	return fd_vector(static_cast<unsigned int>(regs->di), reinterpret_cast<const io_segment*>(regs->si),
			 static_cast<unsigned int>(regs->dx), 0, READ);
}

long sys_writev(pt_regs* regs)
{
	return fd_vector(static_cast<unsigned int>(regs->di), reinterpret_cast<const io_segment*>(regs->si),
			 static_cast<unsigned int>(regs->dx), 0, WRITE);
}

long sys_preadv(pt_regs* regs)
{
	return fd_pvector(static_cast<unsigned int>(regs->di), reinterpret_cast<const io_segment*>(regs->si),
			  static_cast<unsigned int>(regs->dx), static_cast<s64>(regs->r10), 0, READ);
}

long sys_pwritev(pt_regs* regs)
{
	return fd_pvector(static_cast<unsigned int>(regs->di), reinterpret_cast<const io_segment*>(regs->si),
			  static_cast<unsigned int>(regs->dx), static_cast<s64>(regs->r10), 0, WRITE);
}

long sys_preadv2(pt_regs* regs) { return fd_vector2(regs, READ); }
long sys_pwritev2(pt_regs* regs) { return fd_vector2(regs, WRITE); }

} // namespace tarvo
