// Character device numbers: reserved ranges per major, dynamic majors, and
// the map from device numbers to the cdev objects drivers add.
#include <tarvo/cdev.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/minmax.h>
#include <tarvo/mutex.h>
#include <tarvo/printk.h>
#include <tarvo/seams/module.h>
#include <tarvo/seq_file.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>

#include "char_dev_internal.h"

namespace tarvo {

namespace {

constexpr unsigned int CHRDEV_BUCKETS = 255;

struct chrdev_range {
	chrdev_range* cr_next;
	unsigned int cr_major;
	unsigned int cr_baseminor;
	int cr_minorct;
	char cr_name[CHRDEV_NAME_LEN];
	char_device* cr_cdev;
};

chrdev_range* chrdev_range_table[CHRDEV_BUCKETS] __guarded_by(chrdev_ranges_lock);

unsigned int bucket_of(unsigned int major) { return major % CHRDEV_BUCKETS; }

// A free dynamic major: 254 down to 234 (empty bucket), then 511 down to
// 384 (no record of that major in its bucket); 0 when none.
unsigned int find_dynamic_major() __requires(chrdev_ranges_lock)
{
	for (unsigned int major = 254; major >= 234; major--)
		if (!chrdev_range_table[bucket_of(major)])
			return major;
	for (unsigned int major = 511; major >= 384; major--) {
		bool used = false;
		for (chrdev_range* r = chrdev_range_table[bucket_of(major)]; r; r = r->cr_next)
			used |= r->cr_major == major;
		if (!used)
			return major;
	}
	return 0;
}

chrdev_range* chrdev_range_reserve(unsigned int major, unsigned int baseminor, unsigned int count, const char* name)
{
	if (major >= CHAR_MAJOR_LIMIT) {
		pr_err("CHRDEV \"%s\" major requested (%u) is greater than the maximum (%u)\n", name, major,
		       CHAR_MAJOR_LIMIT - 1);
		return ERR_PTR<chrdev_range>(-EINVAL);
	}
	if (baseminor > MINORMASK || count > MINORMASK + 1 - baseminor) {
		pr_err("CHRDEV \"%s\" minor range requested (%u-%u) is out of range of maximum range (%u-%u) for a "
		       "single major\n",
		       name, baseminor, baseminor + count - 1, 0, MINORMASK);
		return ERR_PTR<chrdev_range>(-EINVAL);
	}
	auto* range = static_cast<chrdev_range*>(kzalloc(sizeof(chrdev_range), GFP_KERNEL));
	if (!range)
		return ERR_PTR<chrdev_range>(-ENOMEM);

	MutexGuard guard(chrdev_ranges_lock);
	if (major == 0) {
		major = find_dynamic_major();
		if (major == 0) {
			pr_err("CHRDEV \"%s\" dynamic allocation region is full\n", name);
			kfree(range);
			return ERR_PTR<chrdev_range>(-EBUSY);
		}
	}
	unsigned int end = baseminor + count;
	chrdev_range** link = &chrdev_range_table[bucket_of(major)];
	for (; *link; link = &(*link)->cr_next) {
		chrdev_range* r = *link;
		if (r->cr_major < major)
			continue;
		if (r->cr_major > major)
			break;
		if (r->cr_baseminor + static_cast<unsigned int>(r->cr_minorct) <= baseminor)
			continue;
		if (r->cr_baseminor >= end)
			break;
		kfree(range);
		return ERR_PTR<chrdev_range>(-EBUSY);
	}
	range->cr_major = major;
	range->cr_baseminor = baseminor;
	range->cr_minorct = static_cast<int>(count);
	(void)strscpy(range->cr_name, name, sizeof(range->cr_name));
	range->cr_next = *link;
	*link = range;
	return range;
}

chrdev_range* chrdev_range_release(unsigned int major, unsigned int baseminor, int count)
{
	MutexGuard guard(chrdev_ranges_lock);
	for (chrdev_range** link = &chrdev_range_table[bucket_of(major)]; *link; link = &(*link)->cr_next) {
		chrdev_range* r = *link;
		if (r->cr_major == major && r->cr_baseminor == baseminor && r->cr_minorct == count) {
			*link = r->cr_next;
			return r;
		}
	}
	return nullptr;
}

// The end of the part of [n, end) that lies in n's major.
dev_t part_end(dev_t n, dev_t end) { return min(MKDEV(MAJOR(n) + 1, 0), end); }

} // namespace

DEFINE_MUTEX(chrdev_ranges_lock);

int register_chrdev_region(dev_t first, unsigned int count, const char* name)
{
	dev_t end = first + count;
	for (dev_t n = first; n < end;) {
		dev_t next = part_end(n, end);
		chrdev_range* r = chrdev_range_reserve(MAJOR(n), MINOR(n), next - n, name);
		if (IS_ERR(r)) {
			unregister_chrdev_region(first, n - first);
			return static_cast<int>(PTR_ERR(r));
		}
		n = next;
	}
	return 0;
}

int alloc_chrdev_region(dev_t* first, unsigned int baseminor, unsigned int count, const char* name)
{
	chrdev_range* r = chrdev_range_reserve(0, baseminor, count, name);
	if (IS_ERR(r))
		return static_cast<int>(PTR_ERR(r));
	*first = MKDEV(r->cr_major, r->cr_baseminor);
	return 0;
}

void unregister_chrdev_region(dev_t first, unsigned int count)
{
	dev_t end = first + count;
	for (dev_t n = first; n < end;) {
		dev_t next = part_end(n, end);
		kfree(chrdev_range_release(MAJOR(n), MINOR(n), static_cast<int>(next - n)));
		n = next;
	}
}

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char* name,
		      const file_operations* fops)
{
	chrdev_range* r = chrdev_range_reserve(major, baseminor, count, name);
	if (IS_ERR(r))
		return static_cast<int>(PTR_ERR(r));
	char_device* c = cdev_alloc();
	int err = -ENOMEM;
	if (c) {
		c->cd_owner = fops_owner(fops);
		c->cd_ops = fops;
		err = cdev_add(c, MKDEV(r->cr_major, baseminor), count);
		if (err)
			cdev_drop_object(c);
	}
	if (err) {
		kfree(chrdev_range_release(r->cr_major, baseminor, static_cast<int>(count)));
		return err;
	}
	r->cr_cdev = c;
	return major ? 0 : static_cast<int>(r->cr_major);
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char*)
{
	chrdev_range* r = chrdev_range_release(major, baseminor, static_cast<int>(count));
	if (r && r->cr_cdev)
		cdev_del(r->cr_cdev);
	kfree(r);
}

void chardev_list_show(seq_file* m, unsigned int major)
{
	MutexGuard guard(chrdev_ranges_lock);
	for (chrdev_range* r = chrdev_range_table[bucket_of(major)]; r; r = r->cr_next)
		if (r->cr_major == major)
			seq_printf(m, "%3d %s\n", r->cr_major, r->cr_name);
}

// --- The device-number map ---

namespace {

struct devmap_entry {
	devmap_entry* next;
	dev_t first;
	unsigned int count;
	char_device* owner;
};

// Sorted by range size, smallest first, so the most specific range wins.
devmap_entry* devmap_head __guarded_by(chrdev_ranges_lock);

} // namespace

int devmap_add(dev_t first, unsigned int count, char_device* owner)
{
	auto* e = static_cast<devmap_entry*>(kzalloc(sizeof(devmap_entry), GFP_KERNEL));
	if (!e)
		return -ENOMEM;
	e->first = first;
	e->count = count;
	e->owner = owner;
	MutexGuard guard(chrdev_ranges_lock);
	devmap_entry** link = &devmap_head;
	while (*link && (*link)->count <= count)
		link = &(*link)->next;
	e->next = *link;
	*link = e;
	return 0;
}

void devmap_remove(dev_t first, unsigned int count, char_device* owner)
{
	devmap_entry* found = nullptr;
	{
		MutexGuard guard(chrdev_ranges_lock);
		for (devmap_entry** link = &devmap_head; *link; link = &(*link)->next) {
			devmap_entry* e = *link;
			if (e->first == first && e->count == count && e->owner == owner) {
				*link = e->next;
				found = e;
				break;
			}
		}
	}
	kfree(found);
}

char_device* devmap_lookup(dev_t dev)
{
	MutexGuard guard(chrdev_ranges_lock);
	for (devmap_entry* e = devmap_head; e; e = e->next)
		if (dev >= e->first && dev - e->first < e->count && cdev_take(e->owner))
			return e->owner;
	return nullptr;
}

} // namespace tarvo
