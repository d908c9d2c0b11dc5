// Seeking: vfs_llseek and the helpers file systems put in their llseek
// slot. A relative seek of 0 is a position query and takes no lock.
#include <tarvo/fs.h> // first: its error constants precede <tarvo/errno.h>
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/file.h>

namespace tarvo {

namespace {

bool unsigned_offsets(const file* f) { return f->f_op && (f->f_op->fop_flags & FOP_UNSIGNED_OFFSET); }

s64 llseek_size_common(file* f, s64 offset, int whence, s64 maxsize, s64 eof, bool locked_cur,
			  u64* cookie)
{
	switch (whence) {
	case SEEK_END:
		offset += eof;
		break;
	case SEEK_CUR:
		if (offset == 0)
			return f->f_position;
		if (!locked_cur) {
			SpinGuard guard(f->f_state_lock);
			return vfs_setpos(f, f->f_position + offset, maxsize);
		}
		offset += f->f_position;
		break;
	case SEEK_DATA:
		if (static_cast<u64>(offset) >= static_cast<u64>(eof))
			return -ENXIO;
		break;
	case SEEK_HOLE:
		if (static_cast<u64>(offset) >= static_cast<u64>(eof))
			return -ENXIO;
		offset = eof;
		break;
	default:
		break;
	}
	s64 before = f->f_position;
	s64 ret = vfs_setpos(f, offset, maxsize);
	if (cookie && ret >= 0 && ret != before)
		*cookie = 0;
	return ret;
}

} // namespace

s64 vfs_setpos(file* f, s64 offset, s64 maxsize)
{
	if (offset < 0 && !unsigned_offsets(f))
		return -EINVAL;
	if (offset > maxsize)
		return -EINVAL;
	if (offset != f->f_position)
		f->f_position = offset;
	return offset;
}

s64 vfs_llseek(file* f, s64 offset, int whence)
{
	if (!(f->f_open_mode & FM_SEEK) || !f->f_op->llseek)
		return -ESPIPE;
	return f->f_op->llseek(f, offset, whence);
}

s64 generic_file_llseek_size(file* f, s64 offset, int whence, s64 maxsize, s64 eof)
{
	return llseek_size_common(f, offset, whence, maxsize, eof, false, nullptr);
}

s64 generic_file_llseek(file* f, s64 offset, int whence)
{
	inode* node = file_inode(f);
	return generic_file_llseek_size(f, offset, whence, node->sb->max_bytes, i_size_read(node));
}

s64 fixed_size_llseek(file* f, s64 offset, int whence, s64 size)
{
	if (whence > SEEK_END)
		return -EINVAL;
	return generic_file_llseek_size(f, offset, whence, size, size);
}

s64 no_seek_end_llseek(file* f, s64 offset, int whence)
{
	if (whence > SEEK_CUR)
		return -EINVAL;
	return generic_file_llseek_size(f, offset, whence, 0x7fffffffffffffffLL, 0);
}

s64 no_seek_end_llseek_size(file* f, s64 offset, int whence, s64 size)
{
	if (whence > SEEK_CUR)
		return -EINVAL;
	return generic_file_llseek_size(f, offset, whence, size, 0);
}

s64 noop_llseek(file* f, s64, int) { return f->f_position; }

s64 generic_llseek_cookie(file* f, s64 offset, int whence, u64* cookie)
{
	if (WARN_ON_ONCE(!cookie || !(f->f_open_mode & FM_ATOMIC_POS)))
		return -EINVAL;
	inode* node = file_inode(f);
	return llseek_size_common(f, offset, whence, node->sb->max_bytes, i_size_read(node), true, cookie);
}

s64 default_llseek(file* f, s64 offset, int whence)
{
	inode* node = file_inode(f);
	inode_lock(node);
	s64 ret;
	switch (whence) {
	case SEEK_END:
		offset += i_size_read(node);
		break;
	case SEEK_CUR:
		if (offset == 0) {
			ret = f->f_position;
			goto out;
		}
		offset += f->f_position;
		break;
	case SEEK_DATA:
		if (offset >= i_size_read(node)) {
			ret = -ENXIO;
			goto out;
		}
		break;
	case SEEK_HOLE:
		if (offset >= i_size_read(node)) {
			ret = -ENXIO;
			goto out;
		}
		offset = i_size_read(node);
		break;
	default:
		break;
	}
	ret = -EINVAL;
	if (offset >= 0 || unsigned_offsets(f)) {
		if (offset != f->f_position)
			f->f_position = offset;
		ret = offset;
	}
out:
	inode_unlock(node);
	return ret;
}

} // namespace tarvo
