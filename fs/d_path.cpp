// Paths back to text: an open file's path as the caller sees it, a path
// relative to a given root, a dentry's path inside its file system, and
// getcwd.
//
// Name building takes no dentry locks: it runs under RCU (dentries and
// mounts are freed only after a grace period), reads names with a
// fault-tolerant copy, and repeats when a rename or a mount change ran
// meanwhile (the rename_lock and mount_seqlock sequences).
#include <tarvo/fs.h> // before errno.h: it declares ENOPARAM itself
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <tarvo/d_path.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fs_struct.h>
#include <tarvo/namei.h>
#include <tarvo/rcupdate.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/syscalls.h>

namespace tarvo {

namespace {

// Where the upward walk from a path ended.
enum class path_end { ROOT = 0, NAMESPACE_TOP = 1, DETACHED_TOP = 2, ESCAPED = 3 };

[[nodiscard]] bool prepend_dentry_name(path_text_buffer* b, const dentry* d)
{
	return pb_prepend_name(b, &d->d_qname.chars, &d->d_qname.length);
}

[[nodiscard]] path_end top_of_tree(const mount_entry* m)
{
	const mount_ns* ns = READ_ONCE(m->me_ns);
	if (ns && ns != MNT_NS_INTERNAL && !IS_ERR(ns) && ns->mns_id)
		return path_end::NAMESPACE_TOP;
	return path_end::DETACHED_TOP;
}

// One pass of the upward walk, from (dentry, mount) to root.
[[nodiscard]] path_end prepend_path_once(const path* p, const path* root, path_text_buffer* b)
{
	const dentry* d = p->p_dentry;
	const mount_entry* m = real_mount(p->p_mount);
	while (!(d == root->p_dentry && &m->me_view == root->p_mount)) {
		const dentry* parent = READ_ONCE(d->d_parent_entry);
		if (d == m->me_view.mv_root) {
			const mount_entry* up = READ_ONCE(m->me_parent);
			if (up == m)
				return top_of_tree(m);
			d = READ_ONCE(m->me_mountpoint);
			m = up;
			continue;
		}
		if (d == parent)
			return path_end::ESCAPED;
		if (!prepend_dentry_name(b, d))
			break;
		d = parent;
	}
	return path_end::ROOT;
}

[[nodiscard]] path_end prepend_path_to_root(const path* p, const path* root, path_text_buffer* b)
{
	path_text_buffer start = *b;
	path_end end;
	for (;;) {
		*b = start;
		u32 mount_seq = read_seqcount_begin(&mount_seqlock.seq);
		u32 rename_seq = read_seqcount_begin(&rename_lock.seq);
		rcu_read_lock();
		end = prepend_path_once(p, root, b);
		rcu_read_unlock();
		if (!read_seqcount_retry(&mount_seqlock.seq, mount_seq) &&
		    !read_seqcount_retry(&rename_lock.seq, rename_seq))
			break;
	}
	if (end == path_end::ESCAPED)
		*b = start;
	if (b->pb_left >= 0 && b->pb_pos == start.pb_pos)
		(void)pb_prepend_char(b, '/');
	return end;
}

void current_root(path* root)
{
	fs_struct* fs = current_fs();
	spin_lock(&fs->fs_lock);
	*root = fs->fs_root;
	spin_unlock(&fs->fs_lock);
}

[[nodiscard]] char* prepend_dentry_path(const dentry* d, path_text_buffer* b)
{
	path_text_buffer start = *b;
	for (;;) {
		*b = start;
		u32 rename_seq = read_seqcount_begin(&rename_lock.seq);
		rcu_read_lock();
		const dentry* at = d;
		while (!IS_ROOT(at)) {
			const dentry* parent = READ_ONCE(at->d_parent_entry);
			if (!prepend_dentry_name(b, at))
				break;
			at = parent;
		}
		rcu_read_unlock();
		if (!read_seqcount_retry(&rename_lock.seq, rename_seq))
			break;
	}
	if (b->pb_left >= 0 && b->pb_pos == start.pb_pos)
		(void)pb_prepend_char(b, '/');
	return pb_extract(b);
}

} // namespace

char* d_path(const path* p, char* buf, int buflen)
{
	dentry* d = p->p_dentry;
	if (d->d_op_table && d->d_op_table->dname && !(IS_ROOT(d) && d == p->p_mount->mv_root))
		return d->d_op_table->dname(d, buf, buflen);
	rcu_read_lock();
	path root;
	current_root(&root);
	path_text_buffer b = pb_at_end(buf, buflen);
	if (d_unlinked(d))
		(void)pb_prepend(&b, " (deleted)", 11);
	else
		(void)pb_prepend_char(&b, '\0');
	// A path outside the caller's root prints from the top of its tree.
	(void)prepend_path_to_root(p, &root, &b);
	rcu_read_unlock();
	return pb_extract(&b);
}

char* path_name_under_root(const path* p, const path* root, char* buf, int buflen)
{
	path_text_buffer b = pb_at_end(buf, buflen);
	(void)pb_prepend_char(&b, '\0');
	if (prepend_path_to_root(p, root, &b) != path_end::ROOT)
		return nullptr;
	return pb_extract(&b);
}

char* dentry_path_raw(const dentry* d, char* buf, int buflen)
{
	path_text_buffer b = pb_at_end(buf, buflen);
	(void)pb_prepend_char(&b, '\0');
	return prepend_dentry_path(d, &b);
}

char* dentry_path_marked(const dentry* d, char* buf, int buflen)
{
	path_text_buffer b = pb_at_end(buf, buflen);
	if (d_unlinked(d))
		(void)pb_prepend(&b, "//deleted", 10);
	else
		(void)pb_prepend_char(&b, '\0');
	return prepend_dentry_path(d, &b);
}

char* dynamic_dname(char* buf, int buflen, const char* fmt, ...)
{
	char temp[64];
	va_list args;
	va_start(args, fmt);
	int size = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
	va_end(args);
	if (size > static_cast<int>(sizeof(temp)) || size > buflen)
		return ERR_PTR<char>(-ENAMETOOLONG);
	char* start = buf + buflen - size;
	memcpy(start, temp, static_cast<size_t>(size));
	return start;
}

char* simple_dentry_name(const dentry* d, char* buf, int buflen)
{
	path_text_buffer b = pb_at_end(buf, buflen);
	(void)pb_prepend(&b, " (deleted)", 11);
	rcu_read_lock();
	bool ok = prepend_dentry_name(&b, d);
	rcu_read_unlock();
	(void)ok;
	return pb_extract(&b);
}

long getcwd_text(char* page, char** text)
{
	path root, pwd;
	fs_get_root_and_pwd(current_fs(), &root, &pwd);
	long len;
	if (!pwd.p_mount || d_unlinked(pwd.p_dentry)) {
		len = -ENOENT;
	} else {
		path_text_buffer b = pb_at_end(page, PATH_NAME_MAX);
		(void)pb_prepend_char(&b, '\0');
		if (prepend_path_to_root(&pwd, &root, &b) != path_end::ROOT)
			(void)pb_prepend(&b, "(unreachable)", 13);
		// Signed: an unsigned length would turn the error into a huge size.
		len = b.pb_left < 0 ? -ENAMETOOLONG : static_cast<long>(PATH_NAME_MAX) - b.pb_left;
		*text = b.pb_pos;
	}
	if (root.p_mount)
		path_put(&root);
	if (pwd.p_mount)
		path_put(&pwd);
	return len;
}

long sys_getcwd(pt_regs* regs)
{
	char* ubuf = reinterpret_cast<char*>(regs->di);
	unsigned long size = regs->si;
	auto* page = static_cast<char*>(kmalloc(PATH_NAME_MAX, GFP_KERNEL));
	if (!page)
		return -ENOMEM;
	char* text = nullptr;
	long len = getcwd_text(page, &text);
	if (len > 0 && static_cast<unsigned long>(len) > size)
		len = -ERANGE;
	else if (len > 0 && copy_to_user(ubuf, text, static_cast<unsigned long>(len)))
		len = -EFAULT;
	kfree(page);
	return len;
}

} // namespace tarvo
