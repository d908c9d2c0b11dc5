// The simple file-system library: directories whose tree is the dentry
// cache, name operations that only adjust link counts and times, cursor
// directory reading, super-block fillers and pseudo file systems, buffer
// copies, inode versions and the in-memory page operations.
#include <tarvo/fs/libfs.h>
#include <tarvo/fs/statfs.h>

#include <tarvo/bug.h>
#include <tarvo/cred.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/pagemap.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/slab.h>
#include <tarvo/stat.h>
#include <tarvo/string.h>
#include <tarvo/vm_area.h>
#include <asm/uaccess.h>

namespace tarvo {

constexpr int SEEK_SET = 0, SEEK_CUR = 1;
constexpr unsigned int NAME_MAX = 255;

// ---- Small operations ----

int always_delete_dentry(const dentry*) { return 1; }
int noop_fsync(file*, s64, s64, int) { return 0; }
ssize_t generic_read_dir(file*, char*, size_t, s64*) { return -EISDIR; }
const char* simple_get_link(dentry*, inode* i, link_release*) { return i->link; }

bool noop_dirty_folio(address_space*, folio* f) { return !folio_test_set_flag(f, PG_dirty); }

int simple_open(inode* i, file* f)
{
	if (i->private_data)
		f->f_private = i->private_data;
	return 0;
}

void simple_inode_init_ts(inode* i)
{
	timespec64 now = inode_set_ctime_current(i);
	inode_set_atime_to_ts(i, now);
	inode_set_mtime_to_ts(i, now);
}

namespace {

void dir_times_now(inode* dir, inode* i)
{
	timespec64 now = inode_set_ctime_current(i);
	inode_set_mtime_to_ts(dir, now);
	inode_set_ctime_to_ts(dir, now);
}

bool positive_hashed(const dentry* d) { return d->d_node && !d_unhashed(d); }

} // namespace

void simple_rename_timestamp(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry)
{
	timespec64 now = inode_set_ctime_current(old_dir);
	inode_set_mtime_to_ts(old_dir, now);
	if (new_dir != old_dir) {
		inode_set_ctime_to_ts(new_dir, now);
		inode_set_mtime_to_ts(new_dir, now);
	}
	(void)inode_set_ctime_current(old_dentry->d_node);
	if (new_dentry->d_node)
		(void)inode_set_ctime_current(new_dentry->d_node);
}

int simple_empty(dentry* d)
{
	int empty = 1;
	SpinGuard guard(d->d_ref.lock);
	for (hlist_node* n = d->d_child_list.first; n; n = n->next) {
		dentry* child = container_of(n, dentry, d_sibling_link);
		SpinGuard child_guard(child->d_ref.lock);
		if (positive_hashed(child)) {
			empty = 0;
			break;
		}
	}
	return empty;
}

const dentry_operations simple_dentry_operations = { .d_delete = always_delete_dentry };

dentry* simple_lookup(inode* dir, dentry* d, unsigned int)
{
	if (d->d_qname.length > NAME_MAX)
		return static_cast<dentry*>(ERR_PTR(-ENAMETOOLONG));
	if (!d->d_super->dentry_ops)
		d_set_d_op(d, &simple_dentry_operations);
	d_add(d, nullptr);
	return nullptr;
}

int simple_link(dentry* old_dentry, inode* dir, dentry* d)
{
	inode* i = old_dentry->d_node;
	dir_times_now(dir, i);
	inc_nlink(i);
	ihold(i);
	(void)dentry_get(d); // the tree pins the entry
	d_instantiate(d, i);
	return 0;
}

int simple_unlink(inode* dir, dentry* d)
{
	inode* i = d->d_node;
	dir_times_now(dir, i);
	drop_nlink(i);
	dput(d); // the pinning reference
	return 0;
}

int simple_rmdir(inode* dir, dentry* d)
{
	if (!simple_empty(d))
		return -ENOTEMPTY;
	drop_nlink(d->d_node);
	(void)simple_unlink(dir, d);
	drop_nlink(dir);
	return 0;
}

int simple_rename_exchange(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry)
{
	bool old_is_dir = d_is_dir(old_dentry), new_is_dir = d_is_dir(new_dentry);
	if (old_dir != new_dir && old_is_dir != new_is_dir) {
		if (old_is_dir) {
			drop_nlink(old_dir);
			inc_nlink(new_dir);
		} else {
			drop_nlink(new_dir);
			inc_nlink(old_dir);
		}
	}
	simple_rename_timestamp(old_dir, old_dentry, new_dir, new_dentry);
	return 0;
}

int simple_rename(mount_idmap*, inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry,
		  unsigned int flags)
{
	constexpr unsigned int RENAME_NOREPLACE = 0x1, RENAME_EXCHANGE = 0x2;
	if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE))
		return -EINVAL;
	if (flags & RENAME_EXCHANGE)
		return simple_rename_exchange(old_dir, old_dentry, new_dir, new_dentry);
	if (!simple_empty(new_dentry))
		return -ENOTEMPTY;
	bool moving_dir = d_is_dir(old_dentry);
	if (new_dentry->d_node) {
		(void)simple_unlink(new_dir, new_dentry);
		if (moving_dir) {
			drop_nlink(new_dentry->d_node);
			drop_nlink(old_dir);
		}
	} else if (moving_dir) {
		drop_nlink(old_dir);
		inc_nlink(new_dir);
	}
	simple_rename_timestamp(old_dir, old_dentry, new_dir, new_dentry);
	return 0;
}

// ---- Cursor directories ----

namespace {

bool emit_dot_entries(file* f, dir_iter_ctx* ctx)
{
	dentry* d = f->f_location.p_dentry;
	if (ctx->pos == 0) {
		if (!dir_emit(ctx, ".", 1, d->d_node->ino, DT_DIR))
			return false;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		if (!dir_emit(ctx, "..", 2, d_parent_ino(d), DT_DIR))
			return false;
		ctx->pos = 2;
	}
	return true;
}

// The count-th positive hashed entry from `start` (a child link of parent,
// or none for the first), referenced; drops `last`.
dentry* cursor_scan_positive(dentry* parent, hlist_node* start, long count, dentry* last)
{
	dentry* found = nullptr;
	spin_lock(&parent->d_ref.lock);
	for (hlist_node* n = start; n; n = n->next) {
		dentry* d = container_of(n, dentry, d_sibling_link);
		if (d->d_state_flags & DN_CURSOR)
			continue;
		if (positive_hashed(d) && --count == 0) {
			spin_lock(&d->d_ref.lock);
			if (positive_hashed(d)) {
				d->d_ref.count++;
				found = d;
			} else {
				count = 1;
			}
			spin_unlock(&d->d_ref.lock);
			if (found)
				break;
		}
	}
	spin_unlock(&parent->d_ref.lock);
	dput(last);
	return found;
}

// Moves the cursor right before `next` (none: unlinked). Parent locked.
void cursor_place(dentry* cursor, dentry* parent, dentry* next)
{
	if (!hlist_unhashed(&cursor->d_sibling_link)) {
		__hlist_del(&cursor->d_sibling_link);
		INIT_HLIST_NODE(&cursor->d_sibling_link);
	}
	if (!next)
		return;
	hlist_node* n = &cursor->d_sibling_link;
	hlist_node* at = &next->d_sibling_link;
	n->pprev = at->pprev;
	n->next = at;
	*at->pprev = n;
	at->pprev = &n->next;
	(void)parent;
}

} // namespace

int dcache_dir_open(inode*, file* f)
{
	dentry* cursor = dentry_alloc_cursor(f->f_location.p_dentry);
	if (!cursor)
		return -ENOMEM;
	f->f_private = cursor;
	return 0;
}

int dcache_dir_close(inode*, file* f)
{
	dput(static_cast<dentry*>(f->f_private));
	return 0;
}

int dcache_readdir(file* f, dir_iter_ctx* ctx)
{
	dentry* dir = f->f_location.p_dentry;
	auto* cursor = static_cast<dentry*>(f->f_private);
	if (!emit_dot_entries(f, ctx))
		return 0;
	hlist_node* start;
	if (ctx->pos == 2)
		start = dir->d_child_list.first;
	else
		start = hlist_unhashed(&cursor->d_sibling_link) ? nullptr : cursor->d_sibling_link.next;
	dentry* next = (ctx->pos == 2 || !hlist_unhashed(&cursor->d_sibling_link))
			       ? cursor_scan_positive(dir, start, 1, nullptr)
			       : nullptr;
	while (next) {
		if (!dir_emit(ctx, next->d_qname.chars, int(next->d_qname.length), next->d_node->ino,
			      fs_umode_to_dtype(next->d_node->mode)))
			break;
		ctx->pos++;
		next = cursor_scan_positive(dir, next->d_sibling_link.next, 1, next);
	}
	spin_lock(&dir->d_ref.lock);
	cursor_place(cursor, dir, next);
	spin_unlock(&dir->d_ref.lock);
	dput(next);
	return 0;
}

s64 dcache_dir_lseek(file* f, s64 offset, int whence)
{
	dentry* dir = f->f_location.p_dentry;
	if (whence == SEEK_CUR)
		offset += f->f_position;
	else if (whence != SEEK_SET)
		return -EINVAL;
	if (offset < 0)
		return -EINVAL;
	if (offset == f->f_position)
		return offset;
	auto* cursor = static_cast<dentry*>(f->f_private);
	inode_lock_shared(dir->d_node);
	dentry* to = offset > 2 ? cursor_scan_positive(dir, dir->d_child_list.first, offset - 2, nullptr) : nullptr;
	spin_lock(&dir->d_ref.lock);
	// Right after `to`: before its successor.
	if (!hlist_unhashed(&cursor->d_sibling_link)) {
		__hlist_del(&cursor->d_sibling_link);
		INIT_HLIST_NODE(&cursor->d_sibling_link);
	}
	if (to) {
		hlist_node* n = &cursor->d_sibling_link;
		hlist_node* prev = &to->d_sibling_link;
		n->next = prev->next;
		if (prev->next)
			prev->next->pprev = &n->next;
		prev->next = n;
		n->pprev = &prev->next;
	}
	spin_unlock(&dir->d_ref.lock);
	dput(to);
	inode_unlock_shared(dir->d_node);
	f->f_position = offset;
	return offset;
}

const file_operations simple_dir_operations = {
	.llseek = dcache_dir_lseek,
	.read = generic_read_dir,
	.iterate_shared = dcache_readdir,
	.open = dcache_dir_open,
	.release = dcache_dir_close,
	.fsync = noop_fsync,
};

const inode_operations simple_dir_inode_operations = { .lookup = simple_lookup };
const inode_operations simple_symlink_inode_operations = { .get_link = simple_get_link };

// ---- Building file systems ----

int simple_statfs(dentry* d, kstatfs* buf)
{
	buf->f_type = d->d_super->magic;
	buf->f_bsize = PAGE_BYTES;
	buf->f_namelen = 255;
	buf->f_fsid.val[0] = static_cast<u32>(stat_encode_dev(d->d_super->dev));
	return 0;
}

namespace {

const superblock_ops simple_super_ops = { .statfs = simple_statfs };

inode* root_dir_inode(vfs_superblock* sb, umode_t mode)
{
	inode* root = new_inode(sb);
	if (!root)
		return nullptr;
	root->ino = 1;
	root->mode = mode;
	simple_inode_init_ts(root);
	return root;
}

} // namespace

int simple_fill_super(vfs_superblock* sb, unsigned long magic, const fill_entry* files)
{
	sb->block_size = 4096;
	sb->block_shift = 12;
	sb->magic = magic;
	sb->ops = &simple_super_ops;
	sb->time_gran = 1;
	inode* root = root_dir_inode(sb, S_IFDIR | 0755);
	if (!root)
		return -ENOMEM;
	root->ops = &simple_dir_inode_operations;
	root->fops = &simple_dir_operations;
	set_nlink(root, 2);
	dentry* root_dentry = d_make_root(root);
	if (!root_dentry)
		return -ENOMEM;
	for (int k = 0; files && files->fe_name && files->fe_name[0]; k++, files++) {
		if (!files->fe_name)
			continue;
		if (k == 1)
			pr_warn("%s: %s passed in a files arraywith an index of 1!\n", "simple_fill_super",
				sb->fs_type->name);
		dentry* d = d_alloc_name(root_dentry, files->fe_name);
		if (!d)
			goto fail;
		inode* i = new_inode(sb);
		if (!i) {
			dput(d);
			goto fail;
		}
		i->mode = umode_t(S_IFREG | files->fe_mode);
		simple_inode_init_ts(i);
		i->fops = files->fe_fops;
		i->ino = u64(k);
		d_add(d, i);
	}
	sb->root = root_dentry;
	return 0;
fail:
	dput(root_dentry);
	return -ENOMEM;
}

namespace {

int pseudo_fs_fill(vfs_superblock* sb, fs_context* fc)
{
	auto* ctx = static_cast<pseudo_fs_ctx*>(fc->parse_private);
	sb->max_bytes = 0x7FFFFFFFFFFFFFFFll;
	sb->block_size = 4096;
	sb->block_shift = 12;
	sb->magic = ctx->pf_magic;
	sb->ops = ctx->pf_super_ops ? ctx->pf_super_ops : &simple_super_ops;
	sb->xattr_handlers = ctx->pf_xattr_handlers;
	sb->time_gran = 1;
	inode* root = root_dir_inode(sb, S_IFDIR | 0600);
	if (!root)
		return -ENOMEM;
	sb->root = d_make_root(root);
	if (!sb->root)
		return -ENOMEM;
	sb->dentry_ops = ctx->pf_dentry_ops;
	return 0;
}

int pseudo_ctx_get_tree(fs_context* fc) { return get_tree_nodev(fc, pseudo_fs_fill); }
void pseudo_ctx_free(fs_context* fc) { kfree(fc->parse_private); }

const fs_context_operations pseudo_fs_ctx_ops = { .free = pseudo_ctx_free, .get_tree = pseudo_ctx_get_tree };

spinlock_t pinned_mount_lock;

} // namespace

pseudo_fs_ctx* init_pseudo(fs_context* fc, unsigned long magic)
{
	auto* ctx = static_cast<pseudo_fs_ctx*>(kzalloc(sizeof(pseudo_fs_ctx), GFP_KERNEL));
	if (!ctx)
		return nullptr;
	ctx->pf_magic = magic;
	fc->requested_flags |= u32(SB_NOUSER);
	fc->initial_ns = true;
	fc->parse_private = ctx;
	fc->ops = &pseudo_fs_ctx_ops;
	return ctx;
}

int simple_pin_fs(file_system_type* type, mount_view** mount, int* count)
{
	mount_view* fresh = nullptr;
	spin_lock(&pinned_mount_lock);
	if (!*mount) {
		spin_unlock(&pinned_mount_lock);
		fresh = vfs_kern_mount(type, int(SB_KERNMOUNT), type->name, nullptr);
		if (IS_ERR(fresh))
			return int(PTR_ERR(fresh));
		spin_lock(&pinned_mount_lock);
		if (!*mount)
			*mount = fresh;
	}
	mntget(*mount);
	++*count;
	spin_unlock(&pinned_mount_lock);
	mntput(fresh);
	return 0;
}

void simple_release_fs(mount_view** mount, int* count)
{
	spin_lock(&pinned_mount_lock);
	mount_view* m = *mount;
	if (!--*count)
		*mount = nullptr;
	spin_unlock(&pinned_mount_lock);
	mntput(m);
}

namespace {

const address_space_ops anon_inode_aops = { .dirty_folio = noop_dirty_folio };

} // namespace

inode* alloc_anon_inode(vfs_superblock* sb)
{
	inode* i = new_unlisted_inode(sb);
	if (!i)
		return static_cast<inode*>(ERR_PTR(-ENOMEM));
	i->ino = get_next_ino();
	i->data.ops = &anon_inode_aops;
	i->state = I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_PAGES;
	i->mode = 0600;
	const cred* c = current_cred();
	i->uid = c->fsuid;
	i->gid = c->fsgid;
	i->flags |= S_PRIVATE;
	simple_inode_init_ts(i);
	return i;
}

int generic_check_addressable(unsigned int bits, u64 blocks)
{
	if (!blocks)
		return 0;
	if (bits < 9 || bits > 12)
		return -EINVAL;
	if (blocks - 1 > (~0ull >> (bits - 9)))
		return -EFBIG;
	return 0;
}

// ---- Buffers ----

namespace {

template <typename Copy>
ssize_t buffer_copy(s64* ppos, size_t count, size_t available, Copy copy)
{
	s64 pos = *ppos;
	if (pos < 0)
		return -EINVAL;
	if (u64(pos) >= available || !count)
		return 0;
	if (count > available - size_t(pos))
		count = available - size_t(pos);
	if (count > 0x7fffffffu) {
		WARN_ON(1);
		return -EFAULT;
	}
	size_t left = copy(size_t(pos), count);
	if (left == count)
		return -EFAULT;
	count -= left;
	*ppos = pos + s64(count);
	return ssize_t(count);
}

} // namespace

ssize_t simple_read_from_buffer(void* to, size_t count, s64* ppos, const void* from, size_t available)
{
	return buffer_copy(ppos, count, available, [&](size_t pos, size_t n) {
		return copy_to_user(to, static_cast<const char*>(from) + pos, n);
	});
}

ssize_t simple_write_to_buffer(void* to, size_t available, s64* ppos, const void* from, size_t count)
{
	return buffer_copy(ppos, count, available, [&](size_t pos, size_t n) {
		return copy_from_user(static_cast<char*>(to) + pos, from, n);
	});
}

ssize_t memory_read_from_buffer(void* to, size_t count, s64* ppos, const void* from, size_t available)
{
	s64 pos = *ppos;
	if (pos < 0)
		return -EINVAL;
	if (u64(pos) >= available)
		return 0;
	if (count > available - size_t(pos))
		count = available - size_t(pos);
	memcpy(to, static_cast<const char*>(from) + pos, count);
	*ppos = pos + s64(count);
	return ssize_t(count);
}

// ---- Inode versions ----

u64 inode_query_iversion(inode* i)
{
	u64 cur = u64(atomic_read(&i->version));
	for (;;) {
		if (cur & 1) {
			smp_mb();
			return cur >> 1;
		}
		s64 expected = s64(cur);
		if (atomic_try_cmpxchg(&i->version, &expected, s64(cur | 1)))
			return cur >> 1;
		cur = u64(expected);
	}
}

bool inode_maybe_inc_iversion(inode* i, bool force)
{
	s64 cur = atomic_read(&i->version);
	if (!force) {
		smp_mb();
		cur = atomic_read(&i->version);
	}
	for (;;) {
		if (!force && !(cur & 1))
			return false;
		if (atomic_try_cmpxchg(&i->version, &cur, (cur & ~s64(1)) + 2))
			return true;
	}
}

// ---- In-memory page operations ----

int simple_write_begin(file*, address_space* mapping, loff_t pos, unsigned int len, folio** foliop, void**)
{
	folio* f = write_begin_get_folio(mapping, static_cast<unsigned long>(pos >> PAGECACHE_SHIFT));
	if (IS_ERR(f))
		return int(PTR_ERR(f));
	*foliop = f;
	if (!folio_test_uptodate(f) && len != folio_size(f)) {
		size_t from = size_t(pos - folio_pos(f));
		folio_zero_segments(f, 0, from, from + len, folio_size(f));
	}
	return 0;
}

int ram_write_end(file*, address_space* mapping, loff_t pos, unsigned int len, unsigned int copied, folio* f,
		  void*)
{
	inode* i = mapping->owner_inode;
	if (!folio_test_uptodate(f)) {
		if (copied < len) {
			size_t from = size_t(pos - folio_pos(f));
			folio_zero_range(f, from + copied, len - copied);
		}
		folio_mark_uptodate(f);
	}
	if (pos + copied > i_size_read(i))
		i_size_write(i, pos + copied);
	(void)folio_mark_dirty(f);
	folio_unlock(f);
	folio_put(f);
	return int(copied);
}

int ram_read_folio(file*, folio* f)
{
	folio_zero_range(f, 0, folio_size(f));
	folio_mark_uptodate(f);
	folio_unlock(f);
	return 0;
}

const address_space_ops ram_aops = {
	.read_folio = ram_read_folio,
	.dirty_folio = noop_dirty_folio,
	.write_begin = simple_write_begin,
	.write_end = ram_write_end,
};

} // namespace tarvo
