// The proc entry tree: the registry of files, directories and links that
// subsystems publish, kept in one ordered tree of children per directory.
//
// Locking: proc_tree_lock (reader-writer spinlock) guards every children
// tree and every entry's parent link. It is never held across a call into a
// publisher, an allocation that may sleep, or a drain.
#include <tarvo/errno.h>
#include <tarvo/idr.h>
#include <tarvo/kmem_cache.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/stat.h>
#include <tarvo/string.h>

#include "internal.h"

namespace tarvo {

DEFINE_RWLOCK(proc_tree_lock);

proc_dir_entry proc_root_entry;

static kmem_cache* proc_entry_cache;
static ida proc_inums;

constexpr unsigned int PROC_DYNAMIC_FIRST = 0xF0000000u;
constexpr unsigned int PROC_DYNAMIC_IDS = 0x10000000u;

static void proc_root_entry_init()
{
	proc_dir_entry* root = &proc_root_entry;
	refcount_set(&root->ref_count, 1);
	INIT_LIST_HEAD(&root->openers);
	spin_lock_init(&root->unload_lock);
	root->inode_ops = &proc_dir_inode_ops;
	root->dir_ops = &proc_dir_file_ops;
	root->dentry_ops = &proc_misc_dentry_ops;
	root->inode_number = 1;
	root->link_count = 2;
	root->parent = root;
	root->children = RB_ROOT;
	root->name = root->inline_name;
	strcpy(root->inline_name, "/proc");
	root->name_length = 5;
	root->mode = S_IFDIR | 0555;
}

void proc_entry_tree_start()
{
	proc_root_entry_init();
	ida_init(&proc_inums);
	proc_entry_cache = kmem_cache_create("proc_dir_entry", sizeof(proc_dir_entry), 0, SLAB_PANIC, nullptr);
	proc_openers_start();
}

int proc_inum_alloc(unsigned int* inum)
{
	int id = ida_alloc_range(&proc_inums, 0, PROC_DYNAMIC_IDS - 1, GFP_KERNEL);
	if (id < 0)
		return id;
	*inum = PROC_DYNAMIC_FIRST + unsigned(id);
	return 0;
}

void proc_inum_free(unsigned int inum) { ida_free(&proc_inums, inum - PROC_DYNAMIC_FIRST); }

// ---- Order and search ----

// Shorter names first; equal lengths bytewise.
static int proc_entry_name_compare(const char* name, unsigned int len, const proc_dir_entry* e)
{
	if (len != e->name_length)
		return len < e->name_length ? -1 : 1;
	return memcmp(name, e->name, len);
}

static proc_dir_entry* sibling_of(rb_tree_node* n)
{
	return n ? rb_entry(n, proc_dir_entry, sibling_node) : nullptr;
}

proc_dir_entry* proc_entry_find_child(proc_dir_entry* dir, const char* name, unsigned int len)
{
	rb_tree_node* n = dir->children.node;
	while (n) {
		proc_dir_entry* e = sibling_of(n);
		int cmp = proc_entry_name_compare(name, len, e);
		if (cmp == 0)
			return e;
		n = cmp < 0 ? n->left : n->right;
	}
	return nullptr;
}

static bool proc_entry_insert(proc_dir_entry* dir, proc_dir_entry* e)
{
	rb_tree_node** link = &dir->children.node;
	rb_tree_node* parent = nullptr;
	while (*link) {
		parent = *link;
		int cmp = proc_entry_name_compare(e->name, e->name_length, sibling_of(parent));
		if (cmp == 0)
			return false;
		link = cmp < 0 ? &parent->left : &parent->right;
	}
	rb_link_node(&e->sibling_node, parent, link);
	rb_insert_color(&e->sibling_node, &dir->children);
	return true;
}

proc_dir_entry* proc_entry_child_at(proc_dir_entry* dir, s64 n)
{
	proc_dir_entry* e = sibling_of(rb_first(&dir->children));
	while (e && n-- > 0)
		e = proc_entry_next_sibling(e);
	return e;
}

proc_dir_entry* proc_entry_next_sibling(proc_dir_entry* e) { return sibling_of(rb_next(&e->sibling_node)); }

bool proc_entry_has_children(const proc_dir_entry* e) { return e->children.node != nullptr; }

// Takes e out of its parent's tree (write lock held).
static void proc_entry_unlink(proc_dir_entry* e)
{
	proc_dir_entry* parent = e->parent;
	rb_erase(&e->sibling_node, &parent->children);
	RB_CLEAR_NODE(&e->sibling_node);
	if (S_ISDIR(e->mode))
		parent->link_count--;
}

// ---- References ----

proc_dir_entry* proc_entry_get(proc_dir_entry* e)
{
	refcount_inc(&e->ref_count);
	return e;
}

static void proc_entry_free(proc_dir_entry* e)
{
	if (S_ISLNK(e->mode))
		kfree(e->data);
	if (e->name != e->inline_name)
		kfree(e->name);
	kmem_cache_free(proc_entry_cache, e);
}

void proc_entry_put(proc_dir_entry* e)
{
	if (!refcount_dec_and_test(&e->ref_count))
		return;
	proc_inum_free(e->inode_number);
	proc_entry_free(e);
}

// ---- Names ----

// Walks the '/'-separated components of *name below *dir; on success *dir
// is the directory of the final component and *name points at it.
static int proc_name_resolve(const char** name, proc_dir_entry** dir)
{
	const char* cp = *name;
	proc_dir_entry* d = *dir ? *dir : &proc_root_entry;
	while (const char* slash = strchr(cp, '/')) {
		proc_dir_entry* next = proc_entry_find_child(d, cp, unsigned(slash - cp));
		if (!next) {
			pr_warn("name '%s'\n", *name);
			return -ENOENT;
		}
		d = next;
		cp = slash + 1;
	}
	*name = cp;
	*dir = d;
	return 0;
}

static int proc_name_resolve_locked(const char** name, proc_dir_entry** dir)
{
	read_lock(&proc_tree_lock);
	int err = proc_name_resolve(name, dir);
	read_unlock(&proc_tree_lock);
	return err;
}

// ---- Creating and registering ----

static proc_dir_entry* proc_entry_create(proc_dir_entry** parent, const char* name, umode_t mode,
					 unsigned int link_count)
{
	const char* whole = name;
	proc_dir_entry* dir = *parent;
	if (proc_name_resolve_locked(&name, &dir))
		return nullptr;
	size_t len = strlen(name);
	if (len == 0 || len > PROC_NAME_MAX) {
		pr_warn("name len %u\n", unsigned(len));
		return nullptr;
	}
	if (len == 1 && name[0] == '.') {
		pr_warn("name '.'\n");
		return nullptr;
	}
	if (len == 2 && name[0] == '.' && name[1] == '.') {
		pr_warn("name '..'\n");
		return nullptr;
	}
	if (dir == &proc_root_entry && proc_name_to_int(whole, unsigned(strlen(whole))) != ~0u) {
		pr_warn("create '/proc/%s' by hand\n", whole);
		return nullptr;
	}
	if (S_ISDIR(dir->mode) && !dir->inode_ops) {
		pr_warn("attempt to add to permanently empty directory");
		return nullptr;
	}

	auto* e = static_cast<proc_dir_entry*>(kmem_cache_alloc_noprof(proc_entry_cache, GFP_KERNEL | __GFP_ZERO));
	if (!e)
		return nullptr;
	if (len + 1 <= PROC_INLINE_NAME) {
		e->name = e->inline_name;
	} else {
		e->name = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
		if (!e->name) {
			kmem_cache_free(proc_entry_cache, e);
			return nullptr;
		}
	}
	memcpy(e->name, name, len + 1);
	e->name_length = u8(len);
	refcount_set(&e->ref_count, 1);
	atomic_set(&e->use_count, 0);
	e->mode = mode;
	e->link_count = link_count;
	e->children = RB_ROOT;
	RB_CLEAR_NODE(&e->sibling_node);
	INIT_LIST_HEAD(&e->openers);
	spin_lock_init(&e->unload_lock);
	e->owner_uid = dir->owner_uid;
	e->owner_gid = dir->owner_gid;
	e->dentry_ops = dir->dentry_ops == &proc_always_dentry_ops ? &proc_always_dentry_ops : &proc_misc_dentry_ops;
	*parent = dir;
	return e;
}

static proc_dir_entry* proc_entry_register(proc_dir_entry* dir, proc_dir_entry* e)
{
	unsigned int inum;
	if (proc_inum_alloc(&inum)) {
		proc_entry_free(e);
		return nullptr;
	}
	e->inode_number = inum;
	if (!S_ISDIR(e->mode) && e->entry_ops) {
		if (e->entry_ops->flags & PROC_ENTRY_PERMANENT)
			e->entry_flags |= PDE_PERMANENT;
		if (e->entry_ops->read_iter)
			e->entry_flags |= PDE_HAS_READ_ITER;
		if (e->entry_ops->llseek)
			e->entry_flags |= PDE_HAS_LLSEEK;
	}

	write_lock(&proc_tree_lock);
	e->parent = dir;
	if (!proc_entry_insert(dir, e)) {
		write_unlock(&proc_tree_lock);
		pr_warn("proc_dir_entry '%s/%s' already registered\n", dir->name, e->name);
		proc_inum_free(inum);
		proc_entry_free(e);
		return nullptr;
	}
	if (S_ISDIR(e->mode))
		dir->link_count++;
	write_unlock(&proc_tree_lock);
	return e;
}

static proc_dir_entry* proc_entry_create_file(const char* name, umode_t mode, proc_dir_entry** parent)
{
	if (!(mode & S_IFMT))
		mode |= S_IFREG;
	if (!(mode & S_IALLUGO))
		mode |= 0444;
	if (!S_ISREG(mode)) {
		pr_warn("proc: '%s' is not a regular file mode %o\n", name, unsigned(mode));
		return nullptr;
	}
	proc_dir_entry* e = proc_entry_create(parent, name, mode, 1);
	if (e)
		e->inode_ops = &proc_file_inode_ops;
	return e;
}

proc_dir_entry* proc_create_data(const char* name, umode_t mode, proc_dir_entry* parent, const proc_entry_ops* ops,
				 void* data)
{
	proc_dir_entry* e = proc_entry_create_file(name, mode, &parent);
	if (!e)
		return nullptr;
	e->entry_ops = ops;
	e->data = data;
	return proc_entry_register(parent, e);
}

proc_dir_entry* proc_create(const char* name, umode_t mode, proc_dir_entry* parent, const proc_entry_ops* ops)
{
	return proc_create_data(name, mode, parent, ops, nullptr);
}

proc_dir_entry* proc_create_seq_private(const char* name, umode_t mode, proc_dir_entry* parent,
					const seq_operations* ops, unsigned int state_size, void* data)
{
	proc_dir_entry* e = proc_entry_create_file(name, mode, &parent);
	if (!e)
		return nullptr;
	e->entry_ops = &proc_seq_entry_ops;
	e->seq_ops = ops;
	e->seq_private_size = state_size;
	e->data = data;
	return proc_entry_register(parent, e);
}

proc_dir_entry* proc_create_single_data(const char* name, umode_t mode, proc_dir_entry* parent, proc_show_t show,
					void* data)
{
	proc_dir_entry* e = proc_entry_create_file(name, mode, &parent);
	if (!e)
		return nullptr;
	e->entry_ops = &proc_single_entry_ops;
	e->show = show;
	e->data = data;
	return proc_entry_register(parent, e);
}

proc_dir_entry* _proc_mkdir(const char* name, umode_t mode, proc_dir_entry* parent, void* data, bool force_lookup)
{
	if (mode == 0)
		mode = 0555;
	proc_dir_entry* e = proc_entry_create(&parent, name, umode_t(S_IFDIR | (mode & S_IALLUGO)), 2);
	if (!e)
		return nullptr;
	e->data = data;
	e->inode_ops = &proc_dir_inode_ops;
	e->dir_ops = &proc_dir_file_ops;
	if (force_lookup)
		e->dentry_ops = &proc_always_dentry_ops;
	return proc_entry_register(parent, e);
}

proc_dir_entry* proc_mkdir_data(const char* name, umode_t mode, proc_dir_entry* parent, void* data)
{
	return _proc_mkdir(name, mode, parent, data, false);
}

proc_dir_entry* proc_mkdir_mode(const char* name, umode_t mode, proc_dir_entry* parent)
{
	return _proc_mkdir(name, mode, parent, nullptr, false);
}

proc_dir_entry* proc_mkdir(const char* name, proc_dir_entry* parent)
{
	return _proc_mkdir(name, 0, parent, nullptr, false);
}

proc_dir_entry* proc_create_mount_point(const char* name)
{
	proc_dir_entry* parent = nullptr;
	proc_dir_entry* e = proc_entry_create(&parent, name, S_IFDIR | 0555, 2);
	if (!e)
		return nullptr;
	// No operations: the inode maker turns it into an empty directory.
	return proc_entry_register(parent, e);
}

proc_dir_entry* proc_symlink(const char* name, proc_dir_entry* parent, const char* target)
{
	proc_dir_entry* e = proc_entry_create(&parent, name, S_IFLNK | 0777, 1);
	if (!e)
		return nullptr;
	size_t len = strlen(target);
	char* copy = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
	if (!copy) {
		proc_entry_free(e);
		return nullptr;
	}
	memcpy(copy, target, len + 1);
	e->data = copy;
	e->size = s64(len);
	e->inode_ops = &proc_link_inode_ops;
	return proc_entry_register(parent, e);
}

// ---- Removal ----

// Unlinks, drains and drops every entry below `root`, which is already out
// of its parent's tree, depth first; then root itself. Entered with the
// write lock held; returns without it. A permanent entry met on the way
// stops the walk with -EINVAL; what was taken out stays out.
static int proc_subtree_drain(proc_dir_entry* root) __no_thread_safety_analysis
{
	proc_dir_entry* e = root;
	for (;;) {
		proc_dir_entry* child = sibling_of(rb_first(&e->children));
		if (child) {
			if (pde_is_permanent(child)) {
				write_unlock(&proc_tree_lock);
				pr_warn("removing permanent /proc entry '%s/%s'", child->parent->name, child->name);
				return -EINVAL;
			}
			proc_entry_unlink(child);
			e = child;
			continue;
		}
		proc_dir_entry* parent = e->parent;
		write_unlock(&proc_tree_lock);
		proc_entry_drain(e);
		if (e == root) {
			proc_entry_put(e);
			return 0;
		}
		proc_entry_put(e);
		e = parent;
		write_lock(&proc_tree_lock);
	}
}

void remove_proc_entry(const char* name, proc_dir_entry* parent)
{
	const char* given = name;
	write_lock(&proc_tree_lock);
	proc_dir_entry* e = nullptr;
	if (proc_name_resolve(&name, &parent) == 0) {
		e = proc_entry_find_child(parent, name, unsigned(strlen(name)));
		if (e && pde_is_permanent(e)) {
			pr_warn("removing permanent /proc entry '%s'", e->name);
			e = nullptr;
		}
		if (e)
			proc_entry_unlink(e);
	}
	if (!e) {
		write_unlock(&proc_tree_lock);
		pr_warn("name '%s'\n", given);
		return;
	}
	if (!proc_entry_has_children(e)) {
		write_unlock(&proc_tree_lock);
		proc_entry_drain(e);
		proc_entry_put(e);
		return;
	}
	// Children left behind would point at a freed parent: take them along.
	pr_warn("remove_proc_entry: removing non-empty directory '%s/%s' with its children, first '%s'\n",
		parent->name, e->name, sibling_of(rb_first(&e->children))->name);
	(void)proc_subtree_drain(e);
}

int remove_proc_subtree(const char* name, proc_dir_entry* parent)
{
	write_lock(&proc_tree_lock);
	if (proc_name_resolve(&name, &parent)) {
		write_unlock(&proc_tree_lock);
		return -ENOENT;
	}
	proc_dir_entry* root = proc_entry_find_child(parent, name, unsigned(strlen(name)));
	if (!root) {
		write_unlock(&proc_tree_lock);
		return -ENOENT;
	}
	if (pde_is_permanent(root)) {
		write_unlock(&proc_tree_lock);
		pr_warn("removing permanent /proc entry '%s/%s'", parent->name, root->name);
		return -EINVAL;
	}
	proc_entry_unlink(root);
	return proc_subtree_drain(root);
}

void proc_remove(proc_dir_entry* entry)
{
	if (entry)
		(void)remove_proc_subtree(entry->name, entry->parent);
}

// ---- Attributes ----

void proc_set_size(proc_dir_entry* entry, s64 size) { entry->size = size; }

void proc_set_user(proc_dir_entry* entry, u32 uid, u32 gid)
{
	entry->owner_uid = uid;
	entry->owner_gid = gid;
}

void proc_set_write_handler(proc_dir_entry* entry, proc_write_t handler) { entry->write_handler = handler; }

} // namespace tarvo
