// /proc/sys: one directory per registry directory and one file per table
// entry, read and written through the entry's value handler. Every
// operation enters the table first, so unregistration waits for it and
// later operations fail with ENOENT.
#include "proc_sysctl.h"

#include <tarvo/attr.h>
#include <tarvo/cred.h>
#include <tarvo/errno.h>
#include <tarvo/file.h>
#include <tarvo/fs/libfs.h>
#include <tarvo/namei.h>
#include <tarvo/poll.h>
#include <tarvo/slab.h>
#include <tarvo/stat.h>
#include <tarvo/string.h>
#include <tarvo/uio.h>
#include <tarvo/util.h>

#include "internal.h"
#include "proc_base.h"
#include "proc_pid.h"

namespace tarvo {

namespace {

constexpr size_t SYSCTL_IO_LIMIT = 0x400000; // 4 MiB

extern const inode_operations sysctl_dir_iops;
extern const file_operations sysctl_dir_fops;
extern const inode_operations sysctl_file_iops;
extern const file_operations sysctl_file_fops;
extern const dentry_operations sysctl_dentry_ops;

// The header and entry an inode was made from; the /proc/sys inode itself
// has neither and stands for the top directory.
sysctl_header* header_of(const inode* i)
{
	auto* h = static_cast<sysctl_header*>(PROC_I(i)->sysctl_header);
	return h ? h : &sysctl_root_dir.header;
}

const sysctl_table_entry* entry_of_inode(const inode* i)
{
	return static_cast<const sysctl_table_entry*>(PROC_I(i)->sysctl_entry);
}

bool is_top(const inode* i) { return !PROC_I(i)->sysctl_header; }

// The directory a directory inode shows.
sysctl_dir* dir_of(const inode* i) { return sysctl_dir_of(header_of(i)); }

inode* make_inode(vfs_superblock* sb, sysctl_header* h, const sysctl_table_entry* e)
{
	inode* i = new_inode(sb);
	if (!i)
		return static_cast<inode*>(ERR_PTR(-ENOMEM));
	i->ino = get_next_ino();
	proc_inode* pi = PROC_I(i);
	spin_lock(&sysctl_lock);
	if (h->unregistering) {
		spin_unlock(&sysctl_lock);
		iput(i);
		return static_cast<inode*>(ERR_PTR(-ENOENT));
	}
	pi->sysctl_header = h;
	pi->sysctl_entry = const_cast<sysctl_table_entry*>(e);
	hlist_add_head(&pi->sibling, &h->inodes);
	sysctl_header_get(h);
	spin_unlock(&sysctl_lock);
	proc_set_times(i);
	i->uid = 0;
	i->gid = 0;
	if (S_ISDIR(e->mode)) {
		i->mode = S_IFDIR | (e->mode & 07777);
		i->ops = &sysctl_dir_iops;
		i->fops = &sysctl_dir_fops; // a permanently empty one simply lists nothing
	} else {
		i->mode = S_IFREG | (e->mode & 07777);
		i->ops = &sysctl_file_iops;
		i->fops = &sysctl_file_fops;
	}
	return i;
}

// The live node of `name` in dir, entered (leave its header when done).
sysctl_node* enter_child(sysctl_dir* dir, const char* name, size_t len)
{
	spin_lock(&sysctl_lock);
	sysctl_node* n = sysctl_find_node(dir, name, len);
	if (n)
		n->header->users++;
	spin_unlock(&sysctl_lock);
	return n;
}

dentry* instantiate(dentry* d, sysctl_node* n, vfs_superblock* sb)
{
	inode* i = make_inode(sb, n->header, sysctl_node_entry(n));
	if (IS_ERR(i))
		return static_cast<dentry*>(static_cast<void*>(i));
	d_set_d_op(d, &sysctl_dentry_ops);
	return d_splice_alias(i, d);
}

dentry* sysctl_dir_lookup(inode* dir, dentry* d, unsigned int)
{
	sysctl_header* h = header_of(dir);
	int err = sysctl_header_enter(h);
	if (err)
		return static_cast<dentry*>(ERR_PTR(err));
	sysctl_node* n = enter_child(dir_of(dir), reinterpret_cast<const char*>(d->d_qname.chars), d->d_qname.length);
	dentry* result = static_cast<dentry*>(ERR_PTR(-ENOENT));
	if (n) {
		result = instantiate(d, n, dir->sb);
		sysctl_header_leave(n->header);
	}
	sysctl_header_leave(h);
	return result;
}

struct fill_arg {
	sysctl_node* node;
	vfs_superblock* sb;
};

dentry* fill_instantiate(dentry* d, task_struct*, const void* arg)
{
	const auto* a = static_cast<const fill_arg*>(arg);
	return instantiate(d, a->node, a->sb);
}

int sysctl_dir_readdir(file* f, dir_iter_ctx* ctx)
{
	inode* dir = file_inode(f);
	sysctl_header* h = header_of(dir);
	int err = sysctl_header_enter(h);
	if (err)
		return err;
	if (ctx->pos == 0 && dir_emit(ctx, ".", 1, dir->ino, DT_DIR))
		ctx->pos = 1;
	if (ctx->pos == 1 && dir_emit(ctx, "..", 2, d_parent_ino(file_dentry_of(f)), DT_DIR))
		ctx->pos = 2;
	while (ctx->pos >= 2) {
		spin_lock(&sysctl_lock);
		sysctl_node* n = sysctl_node_at(dir_of(dir), ctx->pos - 2);
		if (n)
			n->header->users++;
		spin_unlock(&sysctl_lock);
		if (!n)
			break;
		const char* name = sysctl_node_entry(n)->name;
		fill_arg arg = {n, dir->sb};
		bool more = proc_fill_dir_cache(f, ctx, name, static_cast<unsigned int>(strlen(name)), fill_instantiate,
						nullptr, &arg);
		sysctl_header_leave(n->header);
		if (!more)
			break;
		ctx->pos++;
	}
	sysctl_header_leave(h);
	return 0;
}

// The entry's mode bits for the caller: owner bits for user 0, group
// bits for group 0, else the others' bits.
int sysctl_perm_check(const sysctl_table_entry* e, int mask)
{
	const cred* c = current_cred();
	int mode = e->mode;
	if (c->euid == 0)
		mode >>= 6;
	else if (c->egid == 0)
		mode >>= 3;
	int want = mask & (MAY_READ | MAY_WRITE | MAY_EXEC);
	return (mode & want) == want ? 0 : -EACCES;
}

int sysctl_permission(mount_idmap*, inode* i, int mask)
{
	if ((mask & MAY_EXEC) && S_ISREG(i->mode))
		return -EACCES;
	if (is_top(i))
		return (mask & MAY_WRITE) ? -EACCES : 0;
	sysctl_header* h = header_of(i);
	int err = sysctl_header_enter(h);
	if (err)
		return err;
	err = sysctl_perm_check(entry_of_inode(i), mask);
	sysctl_header_leave(h);
	return err;
}

int sysctl_setattr(mount_idmap* idmap, dentry* d, attr_change* attr)
{
	if (attr->valid & (ATTR_MODE | ATTR_UID | ATTR_GID))
		return -EPERM;
	int err = setattr_prepare(idmap, d, attr);
	if (err)
		return err;
	setattr_copy(idmap, d_inode(d), attr);
	return 0;
}

int sysctl_getattr(mount_idmap* idmap, const path* p, stat_record* sr, u32 request_mask, unsigned int)
{
	inode* i = d_inode(p->p_dentry);
	generic_fillattr(idmap, request_mask, i, sr);
	if (!is_top(i)) {
		const sysctl_table_entry* e = entry_of_inode(i);
		sr->sr_mode = static_cast<u16>((sr->sr_mode & S_IFMT) | (e->mode & 07777));
	}
	return 0;
}

// Runs the handler on a kernel copy of the caller's data.
ssize_t run_handler(kiocb* iocb, iov_iter* iter, int write, const sysctl_table_entry* e)
{
	if (sysctl_perm_check(e, write ? MAY_WRITE : MAY_READ))
		return -EPERM;
	if (!e->handler)
		return -EINVAL;
	size_t count = iov_iter_count(iter);
	if (count >= SYSCTL_IO_LIMIT)
		return -ENOMEM;
	auto* buffer = static_cast<char*>(kvzalloc(count + 1, GFP_KERNEL));
	if (!buffer)
		return -ENOMEM;
	ssize_t result = 0;
	if (write) {
		size_t copied = copy_from_iter(buffer, count, iter);
		if (copied != count) {
			iov_iter_revert(iter, copied);
			result = -EFAULT;
		}
	}
	if (!result) {
		s64 pos = iocb->ki_offset;
		result = e->handler(e, write, buffer, &count, &pos);
		iocb->ki_offset = pos;
	}
	if (!result) {
		result = static_cast<ssize_t>(count);
		if (!write && copy_to_iter(buffer, count, iter) != count)
			result = -EFAULT;
	}
	kvfree(buffer);
	return result;
}

// The one path of reads and writes, inside the table.
ssize_t call_handler(kiocb* iocb, iov_iter* iter, int write)
{
	inode* i = file_inode(iocb->ki_file);
	sysctl_header* h = header_of(i);
	int err = sysctl_header_enter(h);
	if (err)
		return err;
	ssize_t result = run_handler(iocb, iter, write, entry_of_inode(i));
	sysctl_header_leave(h);
	return result;
}

ssize_t sysctl_file_read(kiocb* iocb, iov_iter* to) { return call_handler(iocb, to, 0); }
ssize_t sysctl_file_write(kiocb* iocb, iov_iter* from) { return call_handler(iocb, from, 1); }

int sysctl_file_open(inode* i, file* f)
{
	const sysctl_table_entry* e = entry_of_inode(i);
	if (e && e->poll)
		f->f_private = reinterpret_cast<void*>(static_cast<unsigned long>(atomic_read(&e->poll->event)));
	return 0;
}

unsigned int sysctl_file_poll(file* f, poll_wait_table* pt)
{
	inode* i = file_inode(f);
	sysctl_header* h = header_of(i);
	const sysctl_table_entry* e = entry_of_inode(i);
	if (sysctl_header_enter(h))
		return POLLERR | POLLHUP;
	unsigned int mask = DEFAULT_POLLMASK;
	if (e->handler && e->poll) {
		poll_wait(f, &e->poll->wait, pt);
		auto event = static_cast<unsigned long>(atomic_read(&e->poll->event));
		if (event != reinterpret_cast<unsigned long>(f->f_private)) {
			f->f_private = reinterpret_cast<void*>(event);
			mask = POLLIN | POLLRDNORM | POLLERR | POLLPRI;
		}
	}
	sysctl_header_leave(h);
	return mask;
}

int sysctl_revalidate(dentry* d, unsigned int flags)
{
	if (flags & LK_LOCKFREE)
		return -ECHILD;
	inode* i = d_inode(d);
	return i && !header_of(i)->unregistering;
}

int sysctl_delete(const dentry* d)
{
	inode* i = d_inode(d);
	return i && header_of(i)->unregistering;
}

const inode_operations sysctl_dir_iops = {
	.lookup = sysctl_dir_lookup,
	.permission = sysctl_permission,
	.setattr = sysctl_setattr,
	.getattr = sysctl_getattr,
};

const file_operations sysctl_dir_fops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = sysctl_dir_readdir,
};

const inode_operations sysctl_file_iops = {
	.permission = sysctl_permission,
	.setattr = sysctl_setattr,
	.getattr = sysctl_getattr,
};

const file_operations sysctl_file_fops = {
	.llseek = default_llseek,
	.read_iter = sysctl_file_read,
	.write_iter = sysctl_file_write,
	.poll = sysctl_file_poll,
	.open = sysctl_file_open,
};

const dentry_operations sysctl_dentry_ops = {
	.revalidate = sysctl_revalidate,
	.d_delete = sysctl_delete,
};

} // namespace

void proc_sys_evict_inode(inode* i)
{
	proc_inode* pi = PROC_I(i);
	auto* h = static_cast<sysctl_header*>(pi->sysctl_header);
	spin_lock(&sysctl_lock);
	__hlist_del(&pi->sibling);
	INIT_HLIST_NODE(&pi->sibling);
	sysctl_header_put(h);
	spin_unlock(&sysctl_lock);
	pi->sysctl_header = nullptr;
}

void proc_sys_invalidate_inodes(sysctl_header* h)
{
	hlist_head pending;
	INIT_HLIST_HEAD(&pending);
	spin_lock(&sysctl_lock);
	hlist_move_list(&h->inodes, &pending);
	while (pending.first) {
		proc_inode* pi = entry_of(pending.first, proc_inode, sibling);
		__hlist_del(&pi->sibling);
		hlist_add_head(&pi->sibling, &h->inodes);
		inode* i = igrab(&pi->vfs_inode);
		spin_unlock(&sysctl_lock);
		if (i) {
			d_prune_aliases(i);
			iput(i);
		}
		spin_lock(&sysctl_lock);
	}
	spin_unlock(&sysctl_lock);
}

void proc_sys_start()
{
	proc_dir_entry* e = proc_mkdir("sys", nullptr);
	if (!e)
		return;
	e->inode_ops = &sysctl_dir_iops;
	e->dir_ops = &sysctl_dir_fops;
	sysctl_base_tables_register();
}

} // namespace tarvo
