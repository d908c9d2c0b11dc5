// Managed device resources: records of what a driver acquired, each with
// its release, kept on the device and released newest first when the
// driver goes; groups of them released or forgotten together.
#include <tarvo/bug.h>
#include <tarvo/device.h>
#include <tarvo/errno.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/util.h>

namespace tarvo {

namespace {

struct devres_node {
	list_links entry; // unlisted while it points to itself
	dr_release_t release;
	const char* name;
	size_t size;
};

struct devres_record {
	devres_node node;
	alignas(8) unsigned char data[];
};
static_assert(sizeof(devres_record) == 40);

struct devres_group {
	devres_node open;
	devres_node close;
	void* id;
	int color;
};

void group_open_release(device*, void*) {}
void group_close_release(device*, void*) {}

devres_record* record_of(void* data)
{
	return reinterpret_cast<devres_record*>(static_cast<unsigned char*>(data) - __builtin_offsetof(devres_record, data));
}
devres_node* node_of(list_links* l) { return entry_of(l, devres_node, entry); }
bool listed(const devres_node* n) { return !list_empty(&n->entry); }

devres_group* group_of(devres_node* n)
{
	if (n->release == group_open_release)
		return entry_of(n, devres_group, open);
	if (n->release == group_close_release)
		return entry_of(n, devres_group, close);
	return nullptr;
}

void* data_of(devres_node* n) { return entry_of(n, devres_record, node)->data; }

// Allocates a record of size bytes of data (the whole size class is used).
devres_record* record_alloc(dr_release_t release, size_t size, gfp_t gfp, const char* name)
{
	if (size > SIZE_MAX - sizeof(devres_record))
		return nullptr;
	const size_t total = kmalloc_size_roundup(sizeof(devres_record) + size);
	auto* dr = static_cast<devres_record*>(kmalloc(total, gfp));
	if (!dr)
		return nullptr;
	if (!(gfp & __GFP_ZERO))
		memset(dr, 0, sizeof(*dr));
	INIT_LIST_HEAD(&dr->node.entry);
	dr->node.release = release;
	dr->node.name = name;
	dr->node.size = size;
	return dr;
}

devres_node* find_locked(device* dev, dr_release_t release, dr_match_t match, void* match_data)
	__requires(dev->devres_lock)
{
	for (list_links* l = dev->devres_head.prev; l != &dev->devres_head; l = l->prev) {
		devres_node* n = node_of(l);
		if (n->release == release && (!match || match(dev, data_of(n), match_data)))
			return n;
	}
	return nullptr;
}

devres_group* find_group_locked(device* dev, void* id) __requires(dev->devres_lock)
{
	for (list_links* l = dev->devres_head.prev; l != &dev->devres_head; l = l->prev) {
		devres_node* n = node_of(l);
		if (n->release != group_open_release)
			continue;
		devres_group* g = entry_of(n, devres_group, open);
		if (id ? g->id == id : !listed(&g->close))
			return g;
	}
	return nullptr;
}

// Moves the resources of [first, end) to todo, and the groups wholly
// inside the range with them: the number of resources moved.
int remove_nodes_locked(list_links* first, list_links* end, list_links* todo)
{
	int resources = 0, groups = 0;
	for (list_links *l = first, *next; l != end; l = next) {
		next = l->next;
		devres_node* n = node_of(l);
		if (devres_group* g = group_of(n)) {
			g->color = 0;
			groups++;
			continue;
		}
		if (l == first)
			first = next;
		list_move_tail(l, todo);
		resources++;
	}
	if (!groups)
		return resources;
	for (list_links *l = first, *next; l != end; l = next) {
		next = l->next;
		devres_group* g = group_of(node_of(l));
		BUG_ON(!g);
		g->color++;
		if (!listed(&g->close))
			g->color++;
		BUG_ON(g->color <= 0 || g->color > 2);
		if (g->color == 2) {
			// Wholly inside: leaves with its resources.
			list_move_tail(&g->open.entry, todo);
			list_del_init(&g->close.entry);
		}
	}
	return resources;
}

// Newest first: each record's release, then its memory (groups included).
void release_nodes(device* dev, list_links* todo)
{
	while (!list_empty(todo)) {
		devres_node* n = node_of(todo->prev);
		list_del(&n->entry);
		if (devres_group* g = group_of(n)) {
			if (n == &g->open)
				kfree(g);
			continue;
		}
		n->release(dev, data_of(n));
		kfree(entry_of(n, devres_record, node));
	}
}

} // namespace

void* __devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int, const char* name)
{
	devres_record* dr = record_alloc(release, size, gfp | __GFP_ZERO, name);
	return dr ? dr->data : nullptr;
}

void devres_free(void* res)
{
	if (!res)
		return;
	devres_record* dr = record_of(res);
	BUG_ON(listed(&dr->node));
	kfree(dr);
}

void devres_add(device* dev, void* res)
{
	devres_record* dr = record_of(res);
	SpinIrqSaveGuard guard(dev->devres_lock);
	BUG_ON(listed(&dr->node));
	list_add_tail(&dr->node.entry, &dev->devres_head);
}

void* devres_find(device* dev, dr_release_t release, dr_match_t match, void* match_data)
{
	SpinIrqSaveGuard guard(dev->devres_lock);
	devres_node* n = find_locked(dev, release, match, match_data);
	return n ? data_of(n) : nullptr;
}

void* devres_get(device* dev, void* new_res, dr_match_t match, void* match_data)
{
	devres_record* fresh = record_of(new_res);
	devres_node* found;
	{
		SpinIrqSaveGuard guard(dev->devres_lock);
		found = find_locked(dev, fresh->node.release, match, match_data);
		if (!found) {
			list_add_tail(&fresh->node.entry, &dev->devres_head);
			return new_res;
		}
	}
	devres_free(new_res);
	return data_of(found);
}

void* devres_remove(device* dev, dr_release_t release, dr_match_t match, void* match_data)
{
	SpinIrqSaveGuard guard(dev->devres_lock);
	devres_node* n = find_locked(dev, release, match, match_data);
	if (!n)
		return nullptr;
	list_del_init(&n->entry);
	return data_of(n);
}

int devres_destroy(device* dev, dr_release_t release, dr_match_t match, void* match_data)
{
	void* res = devres_remove(dev, release, match, match_data);
	if (!res)
		return -ENOENT;
	devres_free(res);
	return 0;
}

int devres_release(device* dev, dr_release_t release, dr_match_t match, void* match_data)
{
	void* res = devres_remove(dev, release, match, match_data);
	if (!res)
		return -ENOENT;
	release(dev, res);
	devres_free(res);
	return 0;
}

void devres_for_each_res(device* dev, dr_release_t release, dr_match_t match, void* match_data,
			 void (*fn)(device*, void*, void*), void* data)
{
	if (!fn)
		return;
	SpinIrqSaveGuard guard(dev->devres_lock);
	for (list_links* l = dev->devres_head.prev; l != &dev->devres_head; l = l->prev) {
		devres_node* n = node_of(l);
		if (n->release == release && (!match || match(dev, data_of(n), match_data)))
			fn(dev, data_of(n), data);
	}
}

// --- Groups -------------------------------------------------------------------------------

void* devres_open_group(device* dev, void* id, gfp_t gfp)
{
	auto* g = static_cast<devres_group*>(kmalloc(sizeof(devres_group), gfp));
	if (!g)
		return nullptr;
	g->open = {{&g->open.entry, &g->open.entry}, group_open_release, "grp<", 0};
	g->close = {{&g->close.entry, &g->close.entry}, group_close_release, "grp>", 0};
	g->id = id ? id : g;
	g->color = 0;
	SpinIrqSaveGuard guard(dev->devres_lock);
	list_add_tail(&g->open.entry, &dev->devres_head);
	return g->id;
}

void devres_close_group(device* dev, void* id)
{
	SpinIrqSaveGuard guard(dev->devres_lock);
	devres_group* g = find_group_locked(dev, id);
	if (WARN_ON(!g))
		return;
	list_add_tail(&g->close.entry, &dev->devres_head);
}

void devres_remove_group(device* dev, void* id)
{
	devres_group* g;
	{
		SpinIrqSaveGuard guard(dev->devres_lock);
		g = find_group_locked(dev, id);
		if (g) {
			list_del_init(&g->open.entry);
			list_del_init(&g->close.entry);
		}
	}
	WARN_ON(!g);
	kfree(g);
}

int devres_release_group(device* dev, void* id)
{
	LIST_HEAD(todo);
	int count;
	{
		SpinIrqSaveGuard guard(dev->devres_lock);
		devres_group* g = find_group_locked(dev, id);
		if (!g) {
			// Torn down already: the groups went with everything else.
			WARN_ON(!list_empty(&dev->devres_head));
			return 0;
		}
		list_links* end = listed(&g->close) ? g->close.entry.next : &dev->devres_head;
		count = remove_nodes_locked(&g->open.entry, end, &todo);
	}
	release_nodes(dev, &todo);
	return count;
}

int devres_release_everything(device* dev)
{
	if (WARN_ON(!dev->devres_head.next))
		return -ENODEV;
	LIST_HEAD(todo);
	int count;
	{
		SpinIrqSaveGuard guard(dev->devres_lock);
		if (list_empty(&dev->devres_head))
			return 0;
		count = remove_nodes_locked(dev->devres_head.next, &dev->devres_head, &todo);
	}
	release_nodes(dev, &todo);
	return count;
}

// --- Actions --------------------------------------------------------------------------------

namespace {

struct action_record {
	void* data;
	void (*action)(void*);
};

void action_release(device*, void* res)
{
	auto* a = static_cast<action_record*>(res);
	a->action(a->data);
}

int action_match(device*, void* res, void* match_data)
{
	auto* a = static_cast<action_record*>(res);
	auto* want = static_cast<action_record*>(match_data);
	return a->action == want->action && a->data == want->data;
}

} // namespace

int __devm_add_action(device* dev, void (*action)(void*), void* data, const char* name)
{
	auto* a = static_cast<action_record*>(__devres_alloc_node(action_release, sizeof(action_record), GFP_KERNEL,
								   -1, name));
	if (!a)
		return -ENOMEM;
	a->data = data;
	a->action = action;
	devres_add(dev, a);
	return 0;
}

void devm_remove_action(device* dev, void (*action)(void*), void* data)
{
	action_record want = {data, action};
	WARN_ON(devres_destroy(dev, action_release, action_match, &want));
}

void devm_release_action(device* dev, void (*action)(void*), void* data)
{
	action_record want = {data, action};
	WARN_ON(devres_release(dev, action_release, action_match, &want));
}

// --- Managed memory ---------------------------------------------------------------------------

namespace {

void devm_memory_release(device*, void*) {}

int devm_memory_match(device*, void* res, void* p) { return res == p; }

// Pointers up to the zero-size value are no memory.
bool no_memory(const void* p) { return reinterpret_cast<unsigned long>(p) <= reinterpret_cast<unsigned long>(ZERO_SIZE_PTR); }

} // namespace

void* devm_kmalloc(device* dev, size_t size, gfp_t gfp)
{
	if (!size)
		return ZERO_SIZE_PTR;
	devres_record* dr = record_alloc(devm_memory_release, size, gfp, "devm_kzalloc_release");
	if (!dr)
		return nullptr;
	devres_add(dev, dr->data);
	return dr->data;
}

void devm_kfree(device* dev, const void* p)
{
	if (no_memory(p) || is_kernel_rodata(p))
		return;
	WARN_ON(devres_destroy(dev, devm_memory_release, devm_memory_match, const_cast<void*>(p)));
}

void* devm_krealloc(device* dev, void* ptr, size_t new_size, gfp_t gfp)
{
	if (!new_size) {
		devm_kfree(dev, ptr);
		return ZERO_SIZE_PTR;
	}
	if (no_memory(ptr))
		return devm_kmalloc(dev, new_size, gfp);
	if (WARN_ON(is_kernel_rodata(ptr)))
		return nullptr;
	devres_record* old = record_of(ptr);
	const size_t old_total = ksize(old);
	if (new_size > SIZE_MAX - sizeof(devres_record))
		return nullptr;
	if (!old_total) {
		WARN(true, "Pointer doesn't point to dynamically allocated memory.");
		return nullptr;
	}
	if (kmalloc_size_roundup(sizeof(devres_record) + new_size) <= old_total)
		return ptr;
	devres_record* fresh = record_alloc(devm_memory_release, new_size, gfp, "devm_krealloc_release");
	if (!fresh)
		return nullptr;
	{
		SpinIrqSaveGuard guard(dev->devres_lock);
		devres_node* n = find_locked(dev, devm_memory_release, devm_memory_match, ptr);
		if (n) {
			// Same place in the release order as the old record.
			list_add(&fresh->node.entry, &n->entry);
			list_del_init(&n->entry);
		}
		if (!n) {
			guard.unlock();
			kfree(fresh);
			WARN(true, "Memory chunk not managed or managed by a different device.");
			return nullptr;
		}
	}
	memcpy(fresh->data, ptr, old_total - sizeof(devres_record));
	kfree(old);
	return fresh->data;
}

char* devm_kstrdup(device* dev, const char* s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	return static_cast<char*>(devm_kmemdup(dev, s, strlen(s) + 1, gfp));
}

const char* devm_kstrdup_const(device* dev, const char* s, gfp_t gfp)
{
	return is_kernel_rodata(s) ? s : devm_kstrdup(dev, s, gfp);
}

void* devm_kmemdup(device* dev, const void* src, size_t len, gfp_t gfp)
{
	void* p = devm_kmalloc(dev, len, gfp);
	if (p && !no_memory(p))
		memcpy(p, src, len);
	return p;
}

char* devm_kvasprintf(device* dev, gfp_t gfp, const char* fmt, va_list args)
{
	va_list measure;
	va_copy(measure, args);
	const int len = vsnprintf(nullptr, 0, fmt, measure);
	va_end(measure);
	auto* p = static_cast<char*>(devm_kmalloc(dev, static_cast<size_t>(len) + 1, gfp));
	if (p)
		vsnprintf(p, static_cast<size_t>(len) + 1, fmt, args);
	return p;
}

char* devm_kasprintf(device* dev, gfp_t gfp, const char* fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	char* p = devm_kvasprintf(dev, gfp, fmt, args);
	va_end(args);
	return p;
}

} // namespace tarvo
