// Miscellaneous devices: the registry of major 10. Every open of the major
// finds the registered record by minor and switches the file to the
// record's operations.
#include <tarvo/bug.h>
#include <tarvo/cdev.h>
#include <tarvo/file.h>
#include <tarvo/fs.h>
#include <tarvo/idr.h>
#include <tarvo/init.h>
#include <tarvo/miscdevice.h>
#include <tarvo/mutex.h>
#include <tarvo/printk.h>
#include <tarvo/proc_fs.h>
#include <tarvo/seq_file.h>
#include <tarvo/sprintf.h>

namespace tarvo {

namespace {

DEFINE_MUTEX(misc_lock);
LIST_HEAD(misc_registry); // misc_lock; most recent first
ida misc_minor_pool;	  // misc_lock

constexpr unsigned int MISC_MINOR_MAX = 0xfffff;

misc_dev_record* find_minor(int minor)
{
	misc_dev_record* c;
	list_for_each_entry(c, &misc_registry, registry_link)
	{
		if (c->minor == minor)
			return c;
	}
	return nullptr;
}

int misc_minor_get(int minor)
{
	if (minor == MISC_DYNAMIC_MINOR)
		return ida_alloc_range(&misc_minor_pool, 256, MISC_MINOR_MAX, GFP_KERNEL);
	return ida_alloc_range(&misc_minor_pool, static_cast<unsigned int>(minor), static_cast<unsigned int>(minor),
			       GFP_KERNEL);
}

int misc_dev_open(inode* node, file* f)
{
	int minor = static_cast<int>(MINOR(node->rdev));
	mutex_lock(&misc_lock);
	misc_dev_record* c = find_minor(minor);
	// Every misc driver of this build is built in: no module to request.
	if (!c) {
		mutex_unlock(&misc_lock);
		return -ENODEV;
	}
	f->f_private = c;
	f->f_op = c->file_ops;
	int err = c->file_ops->open ? c->file_ops->open(node, f) : 0;
	mutex_unlock(&misc_lock);
	return err;
}

const file_operations misc_major_ops = {
	.llseek = noop_llseek,
	.open = misc_dev_open,
};

int misc_dev_setup()
{
	ida_init(&misc_minor_pool);
	proc_dir_entry* listing = proc_create_single("misc", 0, nullptr, misc_proc_show);
	int err = __register_chrdev(MISC_MAJOR, 0, MISC_MINOR_MAX + 1, "misc", &misc_major_ops);
	if (err) {
		pr_err("unable to get major %d for misc devices\n", MISC_MAJOR);
		proc_remove(listing);
	}
	return err;
}
subsys_initcall(misc_dev_setup);

} // namespace

int misc_register(misc_dev_record* m)
{
	INIT_LIST_HEAD(&m->registry_link);
	mutex_lock(&misc_lock);
	bool dynamic = m->minor == MISC_DYNAMIC_MINOR;
	if (!dynamic && find_minor(m->minor)) {
		mutex_unlock(&misc_lock);
		return -EBUSY;
	}
	int minor = misc_minor_get(m->minor);
	if (minor < 0) {
		mutex_unlock(&misc_lock);
		return -EBUSY;
	}
	m->minor = minor;
	// There is no device model here yet: the node is the initramfs's.
	m->created_device = nullptr;
	list_add(&m->registry_link, &misc_registry);
	mutex_unlock(&misc_lock);
	return 0;
}

void misc_deregister(misc_dev_record* m)
{
	if (WARN_ON(list_empty(&m->registry_link)))
		return;
	mutex_lock(&misc_lock);
	list_del_init(&m->registry_link);
	ida_free(&misc_minor_pool, static_cast<unsigned int>(m->minor));
	if (m->minor > MISC_DYNAMIC_MINOR)
		m->minor = MISC_DYNAMIC_MINOR;
	mutex_unlock(&misc_lock);
}

int misc_proc_show(seq_file* m, void*)
{
	mutex_lock(&misc_lock);
	misc_dev_record* c;
	list_for_each_entry(c, &misc_registry, registry_link)
	{
		seq_printf(m, "%3i %s\n", c->minor, c->name ? c->name : "");
	}
	mutex_unlock(&misc_lock);
	return 0;
}

} // namespace tarvo
