// The slab caches in sysfs: one directory per cache under /sys/kernel/slab
// with its statistics and two tunables, and a link for every name merged
// into a cache. Caches made before sysfs is up get theirs in one step late
// in start-up.
#include <tarvo/container_of.h>
#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/kernfs.h>
#include <tarvo/kstrtox.h>
#include <tarvo/printk.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/util.h>

#include "slab.h"

namespace tarvo {

// The top "kernel" directory of sysfs (the device model makes it).
extern kobject* kernel_kobj;

namespace {

kset* slab_kset; // /sys/kernel/slab; written once under slab_mutex

kmem_cache* cache_of(kobject* kobj) { return container_of(kobj, kmem_cache, sysfs_obj); }

// ---- attributes ----------------------------------------------------------------

struct slab_attribute {
	sysfs_attr attr;
	ssize_t (*show)(kmem_cache* s, char* buf);
	ssize_t (*store)(kmem_cache* s, const char* buf, size_t count);
};

ssize_t show_slab_size(kmem_cache* s, char* buf) { return sysfs_emit(buf, "%u\n", s->size); }
ssize_t show_object_size(kmem_cache* s, char* buf) { return sysfs_emit(buf, "%u\n", s->object_size); }
ssize_t show_objs_per_slab(kmem_cache* s, char* buf) { return sysfs_emit(buf, "%u\n", layout_objects(s->layout)); }
ssize_t show_order(kmem_cache* s, char* buf) { return sysfs_emit(buf, "%u\n", layout_order(s->layout)); }
ssize_t show_min_partial(kmem_cache* s, char* buf) { return sysfs_emit(buf, "%lu\n", s->min_partial); }

ssize_t store_min_partial(kmem_cache* s, const char* buf, size_t count)
{
	unsigned long v;
	int err = kstrtoul(buf, 10, &v);
	if (err)
		return err;
	s->min_partial = v;
	return static_cast<ssize_t>(count);
}

ssize_t show_cpu_partial(kmem_cache* s, char* buf) { return sysfs_emit(buf, "%u\n", s->cpu_partial); }

ssize_t store_cpu_partial(kmem_cache* s, const char* buf, size_t count)
{
	unsigned int v;
	int err = kstrtouint(buf, 10, &v);
	if (err)
		return err;
	slab_set_cpu_partial(s, v);
	slab_cpus_flush(s);
	return static_cast<ssize_t>(count);
}

ssize_t show_objects_partial(kmem_cache* s, char* buf)
{
	unsigned long objects = 0;
	kmem_cache_node* n = s->node[0];
	{
		SpinIrqSaveGuard g(n->partial_lock);
		slab* sl;
		list_for_each_entry(sl, &n->partial_list, partial_link) objects += counters_in_use(sl->counters);
	}
	return sysfs_emit(buf, "%lu\n", objects);
}

ssize_t show_partial(kmem_cache* s, char* buf) { return sysfs_emit(buf, "%lu\n", node_partial_hint(s->node[0])); }

// The CPU's partial list head, read racily: the counts are estimates.
const slab* cpu_partial_head(kmem_cache* s, unsigned int cpu)
{
	return READ_ONCE(per_cpu_ptr(s->cpu_state, cpu)->cpu_partial_list);
}

unsigned int cpu_partial_slabs(kmem_cache* s, unsigned int cpu)
{
	const slab* head = cpu_partial_head(s, cpu);
	return head ? READ_ONCE(head->chain_count) : 0;
}

ssize_t show_cpu_slabs(kmem_cache* s, char* buf)
{
	unsigned long slabs = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		if (READ_ONCE(per_cpu_ptr(s->cpu_state, cpu)->active_slab))
			slabs++;
		slabs += cpu_partial_slabs(s, cpu);
	}
	return sysfs_emit(buf, "%lu\n", slabs);
}

ssize_t show_ctor(kmem_cache* s, char* buf)
{
	if (!s->ctor)
		return 0;
	return sysfs_emit(buf, "%pS\n", reinterpret_cast<void*>(s->ctor));
}

ssize_t show_aliases(kmem_cache* s, char* buf)
{
	int refs = READ_ONCE(s->refcount);
	return sysfs_emit(buf, "%d\n", refs < 0 ? 0 : refs - 1);
}

ssize_t show_align(kmem_cache* s, char* buf) { return sysfs_emit(buf, "%u\n", s->align); }

ssize_t show_flag(kmem_cache* s, char* buf, slab_flags_t flag) { return sysfs_emit(buf, "%d\n", !!(s->flags & flag)); }
ssize_t show_hwcache_align(kmem_cache* s, char* buf) { return show_flag(s, buf, SLAB_HWCACHE_ALIGN); }
ssize_t show_reclaim_account(kmem_cache* s, char* buf) { return show_flag(s, buf, SLAB_RECLAIM_ACCOUNT); }
ssize_t show_destroy_by_rcu(kmem_cache* s, char* buf) { return show_flag(s, buf, SLAB_TYPESAFE_BY_RCU); }
ssize_t show_cache_dma(kmem_cache* s, char* buf) { return show_flag(s, buf, SLAB_CACHE_DMA); }

ssize_t show_shrink(kmem_cache*, char*) { return 0; }

ssize_t store_shrink(kmem_cache* s, const char* buf, size_t count)
{
	if (buf[0] != '1')
		return -EINVAL;
	kmem_cache_shrink(s);
	return static_cast<ssize_t>(count);
}

// Objects are estimated from half-full slabs.
ssize_t show_slabs_cpu_partial(kmem_cache* s, char* buf)
{
	unsigned int per_slab = layout_objects(s->layout);
	int slabs = 0;
	unsigned int cpu;
	for_each_cpu(cpu, cpu_online_mask) slabs += static_cast<int>(cpu_partial_slabs(s, cpu));
	int len = sysfs_emit(buf, "%d(%d)", slabs * static_cast<int>(per_slab) / 2, slabs);
	for_each_cpu(cpu, cpu_online_mask) {
		if (!cpu_partial_head(s, cpu))
			continue;
		int n = static_cast<int>(cpu_partial_slabs(s, cpu));
		len += sysfs_emit_at(buf, len, " C%d=%d(%d)", cpu, n * static_cast<int>(per_slab) / 2, n);
	}
	len += sysfs_emit_at(buf, len, "\n");
	return len;
}

ssize_t show_usersize(kmem_cache* s, char* buf) { return sysfs_emit(buf, "%u\n", s->usersize); }

#define SLAB_RO(n) slab_attribute n##_attr = {{#n, 0400}, show_##n, nullptr}
#define SLAB_RW(n) slab_attribute n##_attr = {{#n, 0600}, show_##n, store_##n}

SLAB_RO(slab_size);
SLAB_RO(object_size);
SLAB_RO(objs_per_slab);
SLAB_RO(order);
SLAB_RW(min_partial);
SLAB_RW(cpu_partial);
SLAB_RO(objects_partial);
SLAB_RO(partial);
SLAB_RO(cpu_slabs);
SLAB_RO(ctor);
SLAB_RO(aliases);
SLAB_RO(align);
SLAB_RO(hwcache_align);
SLAB_RO(reclaim_account);
SLAB_RO(destroy_by_rcu);
SLAB_RW(shrink);
SLAB_RO(slabs_cpu_partial);
SLAB_RO(cache_dma);
SLAB_RO(usersize);

sysfs_attr* slab_attrs[] = {
	&slab_size_attr.attr,	    &object_size_attr.attr,	&objs_per_slab_attr.attr, &order_attr.attr,
	&min_partial_attr.attr,	    &cpu_partial_attr.attr,	&objects_partial_attr.attr, &partial_attr.attr,
	&cpu_slabs_attr.attr,	    &ctor_attr.attr,		&aliases_attr.attr,	  &align_attr.attr,
	&hwcache_align_attr.attr,   &reclaim_account_attr.attr, &destroy_by_rcu_attr.attr, &shrink_attr.attr,
	&slabs_cpu_partial_attr.attr, &cache_dma_attr.attr,	&usersize_attr.attr,	  nullptr,
};

const sysfs_attr_group slab_attr_group = {nullptr, nullptr, nullptr, slab_attrs, nullptr};

ssize_t slab_attr_show(kobject* kobj, sysfs_attr* attr, char* buf)
{
	auto* a = container_of(attr, slab_attribute, attr);
	return a->show ? a->show(cache_of(kobj), buf) : -EIO;
}

ssize_t slab_attr_store(kobject* kobj, sysfs_attr* attr, const char* buf, size_t count)
{
	auto* a = container_of(attr, slab_attribute, attr);
	return a->store ? a->store(cache_of(kobj), buf, count) : -EIO;
}

const sysfs_ops slab_sysfs_ops = {slab_attr_show, slab_attr_store};

void slab_kobj_release(kobject* kobj) { slab_cache_free(cache_of(kobj)); }

const kobj_type slab_ktype = {slab_kobj_release, &slab_sysfs_ops, nullptr, nullptr, nullptr, nullptr};

// ---- directories and links ---------------------------------------------------

// The directory name of a mergeable cache: its properties, so that every
// cache the names could merge into has its own.
int unique_id(const kmem_cache* s, char* buf, size_t len)
{
	char* p = buf;
	*p++ = ':';
	if (s->flags & SLAB_CACHE_DMA)
		*p++ = 'd';
	if (s->flags & SLAB_CACHE_DMA32)
		*p++ = 'D';
	if (s->flags & SLAB_RECLAIM_ACCOUNT)
		*p++ = 'a';
	if (p != buf + 1)
		*p++ = '-';
	int n = snprintf(p, len - static_cast<size_t>(p - buf), "%07u", s->size);
	if (WARN_ON(p + n >= buf + len))
		return -EINVAL;
	return 0;
}

// Removes the link `name` from /sys/kernel/slab when there is one (and, with
// `target`, only when it leads there): a directory of that name is a cache
// and stays.
void remove_link(const char* name, kernfs_node* target)
{
	kernfs_node* kn = kernfs_find_and_get_ns(slab_kset->kobj.dir_node, name, nullptr);
	if (!kn)
		return;
	if (kernfs_kind_of(kn) == KERNFS_LINK && (!target || kn->link.target == target))
		kernfs_delete(kn);
	kernfs_put(kn);
}

int make_link(kmem_cache* s, const char* name)
{
	remove_link(name, nullptr);
	return sysfs_create_link(&slab_kset->kobj, &s->sysfs_obj, name);
}

// Forgets a directory that could not be shown: the cache lives on without
// one (and is freed by its owner, not by the release).
void drop_dir(kmem_cache* s)
{
	s->sysfs_obj.ktype = nullptr;
	kobject_put(&s->sysfs_obj);
	memset(&s->sysfs_obj, 0, sizeof(s->sysfs_obj));
}

int add_dir(kmem_cache* s, const char* dir_name)
{
	kobject_init(&s->sysfs_obj, &slab_ktype);
	s->sysfs_obj.kset = slab_kset;
	int err = kobject_add(&s->sysfs_obj, nullptr, "%s", dir_name);
	if (err) {
		drop_dir(s);
		return err;
	}
	err = sysfs_create_group(&s->sysfs_obj, &slab_attr_group);
	if (err) {
		kobject_del(&s->sysfs_obj);
		drop_dir(s);
		return err;
	}
	return 0;
}

} // namespace

int slab_dir_add(kmem_cache* s)
{
	if (slab_never_merges(s)) {
		remove_link(s->name, nullptr);
		return add_dir(s, s->name);
	}
	auto* id = static_cast<char*>(kmalloc(32, GFP_KERNEL));
	if (!id)
		return -ENOMEM;
	int err = unique_id(s, id, 32);
	if (!err)
		err = add_dir(s, id);
	if (!err)
		err = make_link(s, s->name);
	kfree(id);
	return err;
}

int slab_alias_link(kmem_cache* s, const char* name)
{
	auto* a = static_cast<slab_alias*>(kmalloc(sizeof(slab_alias), GFP_KERNEL));
	const char* copy = kstrdup(name, GFP_KERNEL);
	if (!a || !copy) {
		kfree(a);
		kfree(copy);
		return -ENOMEM;
	}
	if (slab_boot_state == slab_full) {
		int err = make_link(s, name);
		if (err) {
			kfree(a);
			kfree(copy);
			return err;
		}
	}
	a->name = copy;
	a->next = s->aliases;
	s->aliases = a;
	return 0;
}

void slab_dir_unlink(kmem_cache* s)
{
	kernfs_node* dir = s->sysfs_obj.dir_node;
	remove_link(s->name, dir);
	while (slab_alias* a = s->aliases) {
		s->aliases = a->next;
		remove_link(a->name, dir);
		kfree(a->name);
		kfree(a);
	}
	kobject_del(&s->sysfs_obj);
}

void slab_dir_release(kmem_cache* s) { kobject_put(&s->sysfs_obj); }

int slab_sysfs_start()
{
	MutexGuard m(slab_mutex);
	slab_kset = kset_create_and_add("slab", nullptr, kernel_kobj);
	if (!slab_kset) {
		pr_err("Cannot register slab subsystem.\n");
		return -ENOMEM;
	}
	{
		SpinGuard g(slab_list_lock);
		slab_boot_state = slab_full;
	}
	// slab_mutex keeps the list still: only creation and destruction,
	// which hold it, change it.
	kmem_cache* s;
	list_for_each_entry(s, &slab_cache_list, list) {
		if (slab_dir_add(s))
			pr_err("SLUB: Unable to add boot slab %s to sysfs\n", s->name);
	}
	list_for_each_entry(s, &slab_cache_list, list) {
		if (!slab_dir_shown(s))
			continue;
		for (slab_alias* a = s->aliases; a; a = a->next)
			if (make_link(s, a->name))
				pr_err("SLUB: Unable to add boot slab alias %s to sysfs\n", a->name);
	}
	return 0;
}
late_initcall(slab_sysfs_start);

} // namespace tarvo
