// Names and paths of kernfs nodes: path texts between two nodes, the
// logged forms, and walking a path down from a directory.
#include <tarvo/errno.h>
#include <tarvo/printk.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>

#include "kernfs_internal.h"

namespace tarvo {

constexpr size_t KERNFS_PATH_MAX = 4096;

// One scratch buffer for logging and walking, under its own lock.
static DEFINE_SPINLOCK(kernfs_path_lock);
static char kernfs_path_buf[KERNFS_PATH_MAX] __guarded_by(kernfs_path_lock);

static size_t kernfs_depth(const kernfs_node* from, const kernfs_node* to)
{
	size_t depth = 0;
	for (; to != from; to = to->parent)
		depth++;
	return depth;
}

static kernfs_node* kernfs_common_ancestor(kernfs_node* a, kernfs_node* b)
{
	if (kernfs_hierarchy_of(a) != kernfs_hierarchy_of(b))
		return nullptr;
	kernfs_node* top = kernfs_hierarchy_of(a)->top;
	size_t da = kernfs_depth(top, a), db = kernfs_depth(top, b);
	for (; da > db; da--)
		a = a->parent;
	for (; db > da; db--)
		b = b->parent;
	while (a != b) {
		a = a->parent;
		b = b->parent;
	}
	return a;
}

kernfs_node* find_next_ancestor(kernfs_node* child, kernfs_node* parent)
{
	if (child == parent) {
		pr_warn_once("BUG in find_next_ancestor: called with parent == child");
		return nullptr;
	}
	while (child && child->parent != parent)
		child = child->parent;
	return child;
}

// Bounded copy of a fixed text at *pos: -E2BIG when it does not fit.
static int kernfs_put_text(char* buf, size_t len, size_t* pos, const char* text)
{
	const size_t n = strlen(text);
	if (*pos + n >= len) {
		if (len > *pos)
			(void)sized_strscpy(buf + *pos, text, len - *pos);
		*pos += n;
		return -E2BIG;
	}
	memcpy(buf + *pos, text, n + 1);
	*pos += n;
	return 0;
}

// Name lock held for reading.
static int kernfs_path_locked(kernfs_node* to, kernfs_node* from, char* buf, size_t len)
{
	size_t pos = 0;
	if (!from)
		from = kernfs_hierarchy_of(to)->top;
	if (to == from)
		return kernfs_put_text(buf, len, &pos, "/") ?: static_cast<int>(pos);
	kernfs_node* common = kernfs_common_ancestor(from, to);
	if (WARN_ON(!common))
		return -EINVAL;
	int err = 0;
	for (size_t up = kernfs_depth(common, from); up; up--)
		err = kernfs_put_text(buf, len, &pos, "/..") ?: err;
	for (size_t down = kernfs_depth(common, to); down; down--) {
		kernfs_node* kn = to;
		for (size_t i = 1; i < down; i++)
			kn = kn->parent;
		pos += static_cast<size_t>(
			snprintf(pos < len ? buf + pos : nullptr, pos < len ? len - pos : 0, "/%s", kn->name));
	}
	(void)err;
	return static_cast<int>(pos);
}

int kernfs_path_from_node(kernfs_node* to, kernfs_node* from, char* buf, size_t len)
{
	if (!to) {
		size_t pos = 0;
		return kernfs_put_text(buf, len, &pos, "(null)") ?: static_cast<int>(pos);
	}
	unsigned long flags;
	read_lock_irqsave(&kernfs_name_lock, flags);
	const int r = kernfs_path_locked(to, from, buf, len);
	read_unlock_irqrestore(&kernfs_name_lock, flags);
	return r;
}

int kernfs_copy_name(kernfs_node* kn, char* buf, size_t len)
{
	unsigned long flags;
	read_lock_irqsave(&kernfs_name_lock, flags);
	const char* name = !kn ? "(null)" : (kn->parent ? kn->name : "/");
	const ssize_t r = sized_strscpy(buf, name, len);
	read_unlock_irqrestore(&kernfs_name_lock, flags);
	return static_cast<int>(r);
}

kernfs_node* kernfs_parent_get(kernfs_node* kn)
{
	unsigned long flags;
	read_lock_irqsave(&kernfs_name_lock, flags);
	kernfs_node* parent = kn->parent;
	kernfs_get(parent);
	read_unlock_irqrestore(&kernfs_name_lock, flags);
	return parent;
}

void kernfs_log_name(kernfs_node* kn)
{
	SpinIrqSaveGuard guard(kernfs_path_lock);
	(void)kernfs_copy_name(kn, kernfs_path_buf, sizeof(kernfs_path_buf));
	pr_cont("%s", kernfs_path_buf);
}

void kernfs_log_path(kernfs_node* kn)
{
	SpinIrqSaveGuard guard(kernfs_path_lock);
	const int r = kernfs_path_from_node(kn, nullptr, kernfs_path_buf, sizeof(kernfs_path_buf));
	if (r < 0)
		pr_cont("%s", r == -E2BIG ? "(name too long)" : "(error)");
	else if (static_cast<size_t>(r) >= sizeof(kernfs_path_buf))
		pr_cont("(name too long)");
	else
		pr_cont("%s", kernfs_path_buf);
}

kernfs_node* kernfs_walk_path(kernfs_node* parent, const char* path, const void* ns)
{
	kernfs_hierarchy* h = kernfs_hierarchy_of(parent);
	down_read(&h->kernfs_rwsem);
	kernfs_node* kn = nullptr;
	{
		SpinIrqSaveGuard guard(kernfs_path_lock);
		if (sized_strscpy(kernfs_path_buf, path, sizeof(kernfs_path_buf)) >= 0) {
			kn = parent;
			char* rest = kernfs_path_buf;
			while (kn && rest) {
				char* name = strsep(&rest, "/");
				if (*name)
					kn = kernfs_is_dir(kn) ? kernfs_lookup_child(kn, name, ns) : nullptr;
			}
		}
	}
	kernfs_get(kn);
	up_read(&h->kernfs_rwsem);
	return kn;
}

} // namespace tarvo
