// Reading a whole file, or a window of it, into kernel memory. Writers are
// denied for the duration (the inode's writer count held negative), so the
// contents cannot change under the reader; readers of this kind stack.
#include <tarvo/fs.h> // before errno.h: it declares ENOPARAM itself
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fdtable.h>
#include <tarvo/file.h>
#include <tarvo/fs_struct.h>
#include <tarvo/kernel_read_file.h>
#include <tarvo/open.h>
#include <tarvo/vmalloc.h>

namespace tarvo {

ssize_t kernel_read_file(file* f, s64 offset, void** buf, size_t buf_size, size_t* file_size, kernel_read_file_id)
{
	if (offset != 0 && (!*buf || !file_size))
		return -EINVAL;
	inode* ino = file_inode(f);
	if (!S_ISREG(ino->mode))
		return -EINVAL;
	int err = inode_deny_write_access(ino);
	if (err)
		return err;

	ssize_t ret;
	bool allocated = false;
	s64 size = i_size_read(ino);
	bool whole_file = offset == 0 && static_cast<u64>(size) <= buf_size;
	s64 pos = offset;
	size_t copied = 0;
	if (size <= 0) {
		ret = -EINVAL;
		goto out;
	}
	if (!file_size && offset == 0 && static_cast<u64>(size) > buf_size) {
		ret = -EFBIG;
		goto out;
	}
	if (file_size)
		*file_size = static_cast<size_t>(size);
	if (!*buf) {
		*buf = vmalloc(static_cast<size_t>(size));
		if (!*buf) {
			ret = -ENOMEM;
			goto out;
		}
		allocated = true;
	}
	while (copied < buf_size && pos < size) {
		size_t want = buf_size - copied;
		if (static_cast<u64>(size - pos) < want)
			want = static_cast<size_t>(size - pos);
		ssize_t got = kernel_read(f, static_cast<char*>(*buf) + copied, want, &pos);
		if (got < 0) {
			ret = got;
			goto out_free;
		}
		if (got == 0)
			break;
		copied += static_cast<size_t>(got);
	}
	if (whole_file && pos != size) {
		ret = -EIO; // the file changed size under us
		goto out_free;
	}
	ret = static_cast<ssize_t>(copied);
	goto out;

out_free:
	if (allocated) {
		vfree(*buf);
		*buf = nullptr;
	}
out:
	inode_allow_write_access(ino);
	return ret;
}

namespace {

[[nodiscard]] ssize_t read_opened(file* f, s64 offset, void** buf, size_t buf_size, size_t* file_size,
				  kernel_read_file_id id)
{
	if (IS_ERR(f))
		return PTR_ERR(f);
	ssize_t ret = kernel_read_file(f, offset, buf, buf_size, file_size, id);
	fput(f);
	return ret;
}

} // namespace

ssize_t kernel_read_file_from_path(const char* kpath, s64 offset, void** buf, size_t buf_size, size_t* file_size,
				   kernel_read_file_id id)
{
	if (!kpath || !*kpath)
		return -EINVAL;
	return read_opened(filp_open(kpath, O_RDONLY, 0), offset, buf, buf_size, file_size, id);
}

ssize_t kernel_read_file_from_path_initns(const char* kpath, s64 offset, void** buf, size_t buf_size,
					  size_t* file_size, kernel_read_file_id id)
{
	if (!kpath || !*kpath)
		return -EINVAL;
	path root;
	fs_get_root(&init_fs, &root);
	if (!root.p_mount)
		return -ENOENT;
	file* f = file_open_root(&root, kpath, O_RDONLY, 0);
	path_put(&root);
	return read_opened(f, offset, buf, buf_size, file_size, id);
}

ssize_t kernel_read_file_from_fd(int fd, s64 offset, void** buf, size_t buf_size, size_t* file_size,
				 kernel_read_file_id id)
{
	fd_ref ref = fdget(static_cast<unsigned int>(fd));
	file* f = fd_file(ref);
	ssize_t ret = -EBADF;
	if (f && (f->f_open_mode & FM_READ))
		ret = kernel_read_file(f, offset, buf, buf_size, file_size, id);
	fd_put(ref);
	return ret;
}

} // namespace tarvo
