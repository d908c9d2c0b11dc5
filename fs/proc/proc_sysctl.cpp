// The sysctl registry: tables of entries filed under '/'-separated
// directory paths, the checks a table passes before anything is linked,
// the directories made on the way, and unregistration that waits for the
// callers inside a table.
#include "proc_sysctl.h"

#include <tarvo/errno.h>
#include <tarvo/fs/inode.h>
#include <tarvo/minmax.h>
#include <tarvo/sprintf.h>
#include <tarvo/thread_safety.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/stat.h>
#include <tarvo/string.h>

namespace tarvo {

DEFINE_SPINLOCK(sysctl_lock);

namespace {

const sysctl_table_entry root_dir_entry = {"", nullptr, 0, S_IFDIR | 0555, nullptr, nullptr, nullptr, nullptr};

// Registering this table makes its directory permanently empty.
const sysctl_table_entry mount_point_marker[1] = {};

} // namespace

sysctl_dir sysctl_root_dir = {
	.header = {.entries = &root_dir_entry, .count = 1, .references = 1, .registrations = 1},
	.children = {},
};

namespace {

// Bytewise over the shorter length; on a common prefix the shorter first.
int name_compare(const char* a, size_t alen, const char* b, size_t blen)
{
	int c = memcmp(a, b, min(alen, blen));
	if (c)
		return c;
	return alen < blen ? -1 : alen > blen ? 1 : 0;
}

sysctl_node* node_of(rb_tree_node* rb) { return rb ? entry_of(rb, sysctl_node, rb) : nullptr; }

// The full path of a directory, each level as "name/" from the top (whose
// name is empty, so every path begins with a slash).
size_t format_dir_path(const sysctl_dir* dir, char* out, size_t room)
{
	size_t used = 0;
	if (dir->header.parent)
		used = format_dir_path(dir->header.parent, out, room);
	if (used < room)
		used += static_cast<size_t>(snprintf(out + used, room - used, "%s/", dir->header.entries[0].name));
	return min(used, room);
}

// ---- Table check ----

bool is_value_handler(sysctl_handler_t h)
{
	static const sysctl_handler_t known[] = {
		proc_dostring,		 proc_dobool,		  proc_dointvec,
		proc_douintvec,		 proc_douintvec_minmax,	  proc_dointvec_minmax,
		proc_dou8vec_minmax,	 proc_dointvec_jiffies,	  proc_dointvec_userhz_jiffies,
		proc_dointvec_ms_jiffies, proc_doulongvec_minmax, proc_doulongvec_ms_jiffies_minmax,
	};
	for (sysctl_handler_t k : known)
		if (h == k)
			return true;
	return false;
}

__printf(3, 4) bool check_failed(const char* path, const sysctl_table_entry* e, const char* format, ...)
{
	char reason[64];
	va_list args;
	va_start(args, format);
	vsnprintf(reason, sizeof(reason), format, args);
	va_end(args);
	pr_err("sysctl table check failed: %s/%s %s\n", path, e->name ? e->name : "(null)", reason);
	return false;
}

bool u8_bound_fits(const void* bound) { return !bound || *static_cast<const unsigned int*>(bound) <= 255; }

bool check_value_entry(const char* path, const sysctl_table_entry* e)
{
	bool ok = true;
	if (!e->data)
		ok = check_failed(path, e, "No data");
	if (!e->size)
		return check_failed(path, e, "No maxlen");
	int required = 0;
	if (e->handler == proc_douintvec || e->handler == proc_douintvec_minmax)
		required = 4;
	else if (e->handler == proc_dou8vec_minmax || e->handler == proc_dobool)
		required = 1;
	if (required && e->size != required)
		ok = check_failed(path, e, "array not allowed");
	if (e->handler == proc_dou8vec_minmax) {
		if (!u8_bound_fits(e->min_bound))
			ok = check_failed(path, e, "range value too large for proc_dou8vec_minmax");
		if (!u8_bound_fits(e->max_bound))
			ok = check_failed(path, e, "range value too large for proc_dou8vec_minmax");
	}
	return ok;
}

// Every entry is examined, one message per fault.
bool check_table(const char* path, const sysctl_table_entry* table, size_t count)
{
	bool ok = true;
	for (size_t i = 0; i < count; i++) {
		const sysctl_table_entry* e = &table[i];
		if (!e->name)
			ok = check_failed(path, e, "procname is null");
		if (is_value_handler(e->handler) && !check_value_entry(path, e))
			ok = false;
		if (!e->handler)
			ok = check_failed(path, e, "No proc_handler");
		if ((e->mode & 0666) != e->mode)
			ok = check_failed(path, e, "bogus .mode 0%o", e->mode);
	}
	return ok;
}

// ---- Headers ----

void header_init(sysctl_header* h, const sysctl_table_entry* table, size_t count, sysctl_node* nodes)
{
	h->entries = table;
	h->count = static_cast<u32>(count);
	h->references = 1;
	h->registrations = 1;
	h->nodes = nodes;
	INIT_HLIST_HEAD(&h->inodes);
	for (size_t i = 0; i < count; i++)
		nodes[i].header = h;
}

void header_free_rcu(rcu_callback* head) { kfree(entry_of(head, sysctl_header, free_rcu)); }

void erase_entries(sysctl_header* h, u32 count) __requires(sysctl_lock)
{
	for (u32 i = 0; i < count; i++)
		rb_erase(&h->nodes[i].rb, &h->parent->children);
}

void drop_registration(sysctl_header* h) __no_thread_safety_analysis;

// Makes new users fail, waits for the current ones, invalidates the
// dentries and takes the entries out of the tree.
void start_unregistering(sysctl_header* h) __no_thread_safety_analysis
{
	completion done;
	h->unregistering = true;
	if (h->users) {
		init_completion(&done);
		h->unregister_waiter = &done;
		spin_unlock(&sysctl_lock);
		wait_for_completion(&done);
	} else {
		spin_unlock(&sysctl_lock);
	}
	proc_sys_invalidate_inodes(h);
	spin_lock(&sysctl_lock);
	erase_entries(h, h->count);
}

void drop_registration(sysctl_header* h) __no_thread_safety_analysis
{
	sysctl_dir* parent = h->parent;
	if (--h->registrations)
		return;
	if (parent)
		start_unregistering(h);
	sysctl_header_put(h);
	if (parent)
		drop_registration(&parent->header);
}

// ---- Directories ----

bool insert_node(sysctl_dir* dir, sysctl_node* node) __requires(sysctl_lock)
{
	const sysctl_table_entry* e = sysctl_node_entry(node);
	size_t len = strlen(e->name);
	rb_tree_node** link = &dir->children.node;
	rb_tree_node* parent = nullptr;
	while (*link) {
		parent = *link;
		const sysctl_table_entry* other = sysctl_node_entry(node_of(parent));
		int c = name_compare(e->name, len, other->name, strlen(other->name));
		if (c == 0) {
			char path[256];
			format_dir_path(dir, path, sizeof(path));
			pr_err("sysctl duplicate entry: %s%s\n", path, e->name);
			return false;
		}
		link = c < 0 ? &parent->left : &parent->right;
	}
	rb_link_node(&node->rb, parent, link);
	rb_insert_color(&node->rb, &dir->children);
	return true;
}

int insert_header(sysctl_dir* dir, sysctl_header* h) __no_thread_safety_analysis
{
	if (dir->header.type == SYSCTL_PERMANENTLY_EMPTY)
		return -EROFS;
	bool marker = h->type == SYSCTL_PERMANENTLY_EMPTY;
	if (marker) {
		if (dir->children.node)
			return -EINVAL;
		dir->header.type = SYSCTL_PERMANENTLY_EMPTY;
	}
	dir->header.registrations++;
	h->parent = dir;
	for (u32 i = 0; i < h->count; i++) {
		if (insert_node(dir, &h->nodes[i]))
			continue;
		erase_entries(h, i);
		if (marker)
			dir->header.type = 0;
		h->parent = nullptr;
		drop_registration(&dir->header);
		return -EEXIST;
	}
	return 0;
}

sysctl_dir* new_dir(const char* name, size_t len)
{
	auto* dir = static_cast<sysctl_dir*>(
		kzalloc(sizeof(sysctl_dir) + sizeof(sysctl_node) + sizeof(sysctl_table_entry) + len + 1, GFP_KERNEL));
	if (!dir)
		return nullptr;
	auto* node = reinterpret_cast<sysctl_node*>(dir + 1);
	auto* entry = reinterpret_cast<sysctl_table_entry*>(node + 1);
	auto* copy = reinterpret_cast<char*>(entry + 1);
	memcpy(copy, name, len);
	entry->name = copy;
	entry->mode = S_IFDIR | 0555;
	header_init(&dir->header, entry, 1, node);
	return dir;
}

sysctl_dir* find_subdir(sysctl_dir* dir, const char* name, size_t len, int* err) __requires(sysctl_lock)
{
	sysctl_node* n = sysctl_find_node(dir, name, len);
	if (!n) {
		*err = -ENOENT;
		return nullptr;
	}
	if (!S_ISDIR(sysctl_node_entry(n)->mode)) {
		*err = -ENOTDIR;
		return nullptr;
	}
	return sysctl_dir_of(n->header);
}

// The subdirectory with one registration more; the caller's hold on dir is
// dropped either way.
sysctl_dir* get_subdir(sysctl_dir* dir, const char* name, size_t len) __no_thread_safety_analysis
{
	int err = 0;
	sysctl_dir* made = nullptr;
	sysctl_dir* sub = find_subdir(dir, name, len, &err);
	if (!sub && err == -ENOENT) {
		spin_unlock(&sysctl_lock);
		made = new_dir(name, len);
		spin_lock(&sysctl_lock);
		err = -ENOMEM;
		if (made) {
			sub = find_subdir(dir, name, len, &err);
			if (!sub && err == -ENOENT) {
				err = insert_header(dir, &made->header);
				sub = err ? nullptr : made;
			}
		}
	}
	if (sub) {
		sub->header.registrations++;
	} else {
		char path[256];
		format_dir_path(dir, path, sizeof(path));
		pr_err("sysctl could not get directory: %s%.*s %d\n", path, static_cast<int>(len), name, err);
	}
	drop_registration(&dir->header);
	if (made)
		drop_registration(&made->header);
	return sub;
}

} // namespace

// ---- Lookups and use ----

sysctl_node* sysctl_find_node(sysctl_dir* dir, const char* name, size_t len)
{
	rb_tree_node* rb = dir->children.node;
	while (rb) {
		sysctl_node* n = node_of(rb);
		const char* other = sysctl_node_entry(n)->name;
		int c = name_compare(name, len, other, strlen(other));
		if (c == 0)
			return n->header->unregistering ? nullptr : n;
		rb = c < 0 ? rb->left : rb->right;
	}
	return nullptr;
}

sysctl_node* sysctl_node_at(sysctl_dir* dir, s64 n)
{
	for (rb_tree_node* rb = rb_first(&dir->children); rb; rb = rb_next(rb)) {
		sysctl_node* node = node_of(rb);
		if (node->header->unregistering)
			continue;
		if (n-- == 0)
			return node;
	}
	return nullptr;
}

int sysctl_header_enter(sysctl_header* h)
{
	spin_lock(&sysctl_lock);
	int err = h->unregistering ? -ENOENT : 0;
	if (!err)
		h->users++;
	spin_unlock(&sysctl_lock);
	return err;
}

void sysctl_header_leave(sysctl_header* h)
{
	spin_lock(&sysctl_lock);
	if (!--h->users && h->unregister_waiter)
		complete(h->unregister_waiter);
	spin_unlock(&sysctl_lock);
}

void sysctl_header_get(sysctl_header* h) { h->references++; }

void sysctl_header_put(sysctl_header* h)
{
	if (!--h->references)
		call_rcu(&h->free_rcu, header_free_rcu);
}

void sysctl_poll_notify(sysctl_poll* poll)
{
	atomic_inc(&poll->event);
	wake_up_interruptible(&poll->wait);
}

// ---- Registration ----

sysctl_header* register_sysctl_sz(const char* path, const sysctl_table_entry* table, size_t count)
{
	auto* h = static_cast<sysctl_header*>(kzalloc(sizeof(sysctl_header) + count * sizeof(sysctl_node), GFP_KERNEL));
	if (!h)
		return nullptr;
	header_init(h, table, count, reinterpret_cast<sysctl_node*>(h + 1));
	if (table == mount_point_marker)
		h->type = SYSCTL_PERMANENTLY_EMPTY;
	if (!check_table(path, table, count)) {
		kfree(h);
		return nullptr;
	}
	spin_lock(&sysctl_lock);
	sysctl_dir* dir = &sysctl_root_dir;
	dir->header.registrations++;
	for (const char* p = path; dir && *p;) {
		const char* end = strchrnul(p, '/');
		if (end > p)
			dir = get_subdir(dir, p, static_cast<size_t>(end - p));
		p = *end ? end + 1 : end;
	}
	if (!dir) {
		spin_unlock(&sysctl_lock);
		kfree(h);
		return nullptr;
	}
	int err = insert_header(dir, h);
	drop_registration(&dir->header);
	spin_unlock(&sysctl_lock);
	if (err) {
		kfree(h);
		return nullptr;
	}
	return h;
}

void register_sysctl_init_sz(const char* path, const sysctl_table_entry* table, size_t count, const char* table_name)
{
	if (!register_sysctl_sz(path, table, count))
		pr_err("failed when register_sysctl_sz %s to %s\n", table_name, path);
}

sysctl_header* register_sysctl_mount_point(const char* path)
{
	return register_sysctl_sz(path, mount_point_marker, 0);
}

void unregister_sysctl_table(sysctl_header* h)
{
	if (!h)
		return;
	spin_lock(&sysctl_lock);
	drop_registration(h);
	spin_unlock(&sysctl_lock);
}

} // namespace tarvo
