// Character-device objects and the open every character-device inode
// starts with: the first open finds the object for the inode's number and
// swaps the driver's operations into the file.
#include <tarvo/fs.h> // first: its error constants precede <tarvo/errno.h>
#include <tarvo/bug.h>
#include <tarvo/cdev.h>
#include <tarvo/errno.h>
#include <tarvo/seams/module.h>
#include <tarvo/slab.h>
#include <tarvo/spinlock.h>
#include <tarvo/string.h>

#include "char_dev_internal.h"

namespace tarvo {

namespace {

// Guards each inode's cdev pointer and every object's cd_inodes list.
DEFINE_SPINLOCK(cdev_inode_lock);

bool module_ref(module* owner) { return !owner || !try_module_get || try_module_get(owner); }

void module_unref(module* owner)
{
	if (owner && module_put)
		module_put(owner);
}

// The last reference: inodes are detached, then the object freed (when
// allocated) and the parent released.
void cdev_release(char_device* c)
{
	{
		SpinGuard guard(cdev_inode_lock);
		while (!list_empty(&c->cd_inodes)) {
			inode* node = list_first_entry(&c->cd_inodes, inode, devices);
			list_del_init(&node->devices);
			node->cdev = nullptr;
		}
	}
	char_device* parent = c->cd_parent;
	if (c->cd_dynamic)
		kfree(c);
	if (parent)
		cdev_drop_object(parent);
}

} // namespace

module* fops_owner(const file_operations* fops) { return fops ? fops->owner : nullptr; }

bool cdev_take(char_device* c)
{
	if (!module_ref(c->cd_owner))
		return false;
	int refs = atomic_read(&c->cd_refs);
	do {
		if (refs == 0) {
			module_unref(c->cd_owner);
			return false;
		}
	} while (!atomic_try_cmpxchg(&c->cd_refs, &refs, refs + 1));
	return true;
}

void cdev_drop_object(char_device* c)
{
	if (atomic_dec_return(&c->cd_refs) == 0)
		cdev_release(c);
}

void cdev_drop(char_device* c)
{
	module* owner = c->cd_owner;
	cdev_drop_object(c);
	module_unref(owner);
}

char_device* cdev_alloc()
{
	auto* c = static_cast<char_device*>(kzalloc(sizeof(char_device), GFP_KERNEL));
	if (!c)
		return nullptr;
	atomic_set(&c->cd_refs, 1);
	c->cd_dynamic = true;
	INIT_LIST_HEAD(&c->cd_inodes);
	return c;
}

void cdev_init(char_device* c, const file_operations* fops)
{
	memset(c, 0, sizeof(*c));
	atomic_set(&c->cd_refs, 1);
	INIT_LIST_HEAD(&c->cd_inodes);
	c->cd_ops = fops;
}

void cdev_set_parent(char_device* c, char_device* parent)
{
	WARN_ON(parent && atomic_read(&parent->cd_refs) == 0);
	c->cd_parent = parent;
}

int cdev_add(char_device* c, dev_t dev, unsigned int count)
{
	c->cd_dev = dev;
	c->cd_count = count;
	if (WARN_ON(dev == 0))
		return -EBUSY;
	int err = devmap_add(dev, count, c);
	if (err)
		return err;
	if (c->cd_parent)
		atomic_inc(&c->cd_parent->cd_refs);
	return 0;
}

void cdev_del(char_device* c)
{
	devmap_remove(c->cd_dev, c->cd_count, c);
	cdev_drop_object(c);
}

namespace {

// The object for an unknown number, after asking for its driver module.
char_device* cdev_lookup_probing(dev_t dev)
{
	char_device* c = devmap_lookup(dev);
	if (c || !__request_module)
		return c;
	if (__request_module(true, "char-major-%d-%d", MAJOR(dev), MINOR(dev)) != 0)
		(void)__request_module(true, "char-major-%d", MAJOR(dev));
	return devmap_lookup(dev);
}

} // namespace

int chardev_first_open(inode* node, file* f)
{
	spin_lock(&cdev_inode_lock);
	char_device* c = node->cdev;
	if (c) {
		bool ok = cdev_take(c);
		spin_unlock(&cdev_inode_lock);
		if (!ok)
			return -ENXIO;
	} else {
		spin_unlock(&cdev_inode_lock);
		char_device* found = cdev_lookup_probing(node->rdev);
		if (!found)
			return -ENXIO;
		spin_lock(&cdev_inode_lock);
		c = node->cdev;
		if (c) {
			// Another open attached one meanwhile.
			bool ok = cdev_take(c);
			spin_unlock(&cdev_inode_lock);
			cdev_drop(found);
			if (!ok)
				return -ENXIO;
		} else {
			node->cdev = found;
			list_add(&node->devices, &found->cd_inodes);
			c = found;
			spin_unlock(&cdev_inode_lock);
		}
	}

	const file_operations* fops = c->cd_ops;
	if (!fops || !module_ref(fops->owner)) {
		cdev_drop(c);
		return -ENXIO;
	}
	module_unref(fops_owner(f->f_op));
	f->f_op = fops;
	if (fops->open) {
		int err = fops->open(node, f);
		if (err) {
			cdev_drop(c);
			return err;
		}
	}
	return 0;
}

void cdev_inode_detach(inode* node)
{
	SpinGuard guard(cdev_inode_lock);
	if (!node->cdev)
		return;
	list_del_init(&node->devices);
	node->cdev = nullptr;
}

const file_operations def_chr_fops = {
	.open = chardev_first_open,
};

} // namespace tarvo
