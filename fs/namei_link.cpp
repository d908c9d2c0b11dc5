// Symbolic-link bodies: reading them for readlink and for the walk.
#include <tarvo/fs.h> // before errno.h: it declares ENOPARAM itself
#include <asm/uaccess.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/namei.h>
#include <tarvo/string.h>

namespace tarvo {

namespace {

void run_release(link_release* done)
{
	if (done->fn)
		done->fn(done->arg);
	*done = {};
}

// Copies up to buflen bytes of body, without a NUL.
[[nodiscard]] int copy_link_body(const char* body, char* ubuf, int buflen)
{
	size_t len = strlen(body);
	if (len > static_cast<unsigned int>(buflen))
		len = static_cast<unsigned int>(buflen);
	if (copy_to_user(ubuf, body, len))
		return -EFAULT;
	return static_cast<int>(len);
}

} // namespace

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
	int res = copy_link_body(body, ubuf, buflen);
	run_release(&done);
	return res;
}

} // namespace tarvo
