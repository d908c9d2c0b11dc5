// Symbolic-link bodies: reading them for readlink and for the walk.
#include <tarvo/fs.h> // before errno.h: it declares ENOPARAM itself
#include <asm/uaccess.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fs_mapping.h>
#include <tarvo/gfp.h>
#include <tarvo/namei.h>
#include <tarvo/pagemap.h>
#include <tarvo/string.h>

namespace tarvo {

namespace {

void run_release(link_release* done)
{
	if (done->fn)
		done->fn(done->arg);
	*done = {};
}

} // namespace

int readlink_copy(const char* body, char* ubuf, int buflen)
{
	size_t len = strlen(body);
	if (len > static_cast<unsigned int>(buflen))
		len = static_cast<unsigned int>(buflen);
	if (copy_to_user(ubuf, body, len))
		return -EFAULT;
	return static_cast<int>(len);
}

const char* vfs_get_link(dentry* d, link_release* done)
{
	if (!d_is_symlink(d))
		return ERR_PTR<const char>(-EINVAL);
	inode* ino = d_inode(d);
	return ino->ops->get_link(d, ino, done);
}

int vfs_readlink(dentry* d, char* ubuf, int buflen)
{
	inode* ino = d_inode(d);
	if (!(READ_ONCE(ino->op_flags) & IOP_DEFAULT_READLINK)) {
		if (ino->ops->readlink)
			return ino->ops->readlink(d, ubuf, buflen);
		if (!d_is_symlink(d))
			return -EINVAL;
		spin_lock(&ino->lock);
		ino->op_flags |= IOP_DEFAULT_READLINK;
		spin_unlock(&ino->lock);
	}
	link_release done = {};
	const char* body = ino->link;
	if (!body) {
		body = ino->ops->get_link(d, ino, &done);
		if (IS_ERR(body))
			return static_cast<int>(PTR_ERR(body));
	}
	int res = readlink_copy(body, ubuf, buflen);
	run_release(&done);
	return res;
}

// ---- Links kept in the page cache ----------------------------------------------

namespace {

void put_link_folio(void* arg) { folio_put(static_cast<folio*>(arg)); }

// Page 0 of the link's mapping, up to date: from the cache only in a walk
// that may not sleep (no dentry), else read when needed.
[[nodiscard]] folio* link_folio(dentry* d, inode* ino)
{
	if (!d) {
		folio* f = filemap_get_folio(&ino->data, 0);
		if (IS_ERR_OR_NULL(f))
			return ERR_PTR<folio>(-ECHILD);
		if (!folio_test_uptodate(f)) {
			folio_put(f);
			return ERR_PTR<folio>(-ECHILD);
		}
		return f;
	}
	return mapping_read_folio_gfp(&ino->data, 0, mapping_gfp_mask(&ino->data));
}

} // namespace

const char* page_get_link_raw(dentry* d, inode* ino, link_release* done)
{
	folio* f = link_folio(d, ino);
	if (IS_ERR(f))
		return ERR_CAST<const char>(f);
	*done = {put_link_folio, f};
	return static_cast<const char*>(folio_address(f));
}

const char* page_get_link(dentry* d, inode* ino, link_release* done)
{
	const char* body = page_get_link_raw(d, ino, done);
	if (IS_ERR(body))
		return body;
	// The body ends at the file's size (never past the page's last byte).
	s64 size = i_size_read(ino);
	size_t end = size < static_cast<s64>(PATH_NAME_MAX - 1) ? static_cast<size_t>(size) : PATH_NAME_MAX - 1;
	const_cast<char*>(body)[end] = '\0';
	return body;
}

int page_readlink(dentry* d, char* ubuf, int buflen)
{
	link_release done = {};
	const char* body = page_get_link(d, d_inode(d), &done);
	if (IS_ERR(body))
		return static_cast<int>(PTR_ERR(body));
	int res = readlink_copy(body, ubuf, buflen);
	run_release(&done);
	return res;
}

int page_symlink(inode* ino, const char* body, int len)
{
	address_space* mapping = &ino->data;
	const address_space_ops* ops = mapping->ops;
	unsigned int bytes = static_cast<unsigned int>(len - 1);
	for (;;) {
		folio* f = nullptr;
		void* fsdata = nullptr;
		int err = ops->write_begin(nullptr, mapping, 0, bytes, &f, &fsdata);
		if (err)
			return err;
		memcpy(folio_address(f), body, bytes);
		int written = ops->write_end(nullptr, mapping, 0, bytes, bytes, f, fsdata);
		if (written < 0)
			return written;
		if (static_cast<unsigned int>(written) == bytes)
			return 0;
		// A short write: start again from the beginning.
	}
}

} // namespace tarvo
