// Driver registration: the character-device numbers of a driver's range,
// the per-line (or whole-range) character devices, and device
// registration of lines. There is no device model here yet, so lines have
// no class devices: registration adds their character devices only.
#include <tarvo/cdev.h>
#include <tarvo/err.h>
#include <tarvo/fs.h>
#include <tarvo/printk.h>
#include <tarvo/proc_fs.h>
#include <tarvo/slab.h>
#include <tarvo/tty.h>

#include "tty_internal.h"

namespace tarvo {

namespace {

int tty_cdev_add(tty_driver* driver, dev_t dev, unsigned int index, unsigned int count)
{
	char_device* c = cdev_alloc();
	if (!c)
		return -ENOMEM;
	c->cd_ops = &tty_fops;
	c->cd_owner = driver->owner_module;
	int err = cdev_add(c, dev, count);
	if (err) {
		cdev_drop(c);
		return err;
	}
	driver->char_devices[index] = c;
	return 0;
}

void tty_cdev_del(tty_driver* driver, unsigned int index)
{
	char_device* c = driver->char_devices[index];
	if (c) {
		cdev_del(c);
		driver->char_devices[index] = nullptr;
	}
}

dev_t driver_base(const tty_driver* driver)
{
	return MKDEV(static_cast<u32>(driver->major), static_cast<u32>(driver->first_minor));
}

} // namespace

device* tty_register_device(tty_driver* driver, unsigned int index, device* parent)
{
	(void)parent;
	if (index >= driver->line_count) {
		pr_err("%s: Attempt to register invalid tty line number (%d)\n", driver->node_stem,
		       static_cast<int>(index));
		return static_cast<device*>(ERR_PTR(-EINVAL));
	}
	if (!(driver->flags & tty_driver_one_cdev)) {
		if (driver->saved_settings) {
			kfree(driver->saved_settings[index]);
			driver->saved_settings[index] = nullptr;
		}
		int err = tty_cdev_add(driver, driver_base(driver) + index, index, 1);
		if (err)
			return static_cast<device*>(ERR_PTR(err));
	}
	return nullptr;
}

void tty_unregister_device(tty_driver* driver, unsigned int index)
{
	if (!(driver->flags & tty_driver_one_cdev))
		tty_cdev_del(driver, index);
}

device* tty_get_class_device(tty*) { return nullptr; }

int tty_register_driver(tty_driver* driver)
{
	int error;
	dev_t dev;
	if (!driver->major) {
		error = alloc_chrdev_region(&dev, static_cast<unsigned int>(driver->first_minor), driver->line_count,
					    driver->node_stem);
		if (!error) {
			driver->major = static_cast<int>(MAJOR(dev));
			driver->first_minor = static_cast<int>(MINOR(dev));
		}
	} else {
		dev = driver_base(driver);
		error = register_chrdev_region(dev, driver->line_count, driver->node_stem);
	}
	if (error < 0)
		return error;

	if (driver->flags & tty_driver_one_cdev) {
		error = tty_cdev_add(driver, dev, 0, driver->line_count);
		if (error)
			goto err_unreg_char;
	}

	tty_driver_link(driver);

	if (!(driver->flags & tty_driver_own_nodes)) {
		for (unsigned int i = 0; i < driver->line_count; i++) {
			device* d = tty_register_device(driver, i, nullptr);
			if (IS_ERR(d)) {
				error = static_cast<int>(PTR_ERR(d));
				while (i--)
					tty_unregister_device(driver, i);
				tty_driver_unlink(driver);
				goto err_del_one;
			}
		}
	}
	proc_tty_driver_register(driver);
	driver->flags |= tty_driver_registered;
	return 0;

err_del_one:
	if (driver->flags & tty_driver_one_cdev)
		tty_cdev_del(driver, 0);
err_unreg_char:
	unregister_chrdev_region(dev, driver->line_count);
	return error;
}

void tty_unregister_driver(tty_driver* driver)
{
	unregister_chrdev_region(driver_base(driver), driver->line_count);
	tty_driver_unlink(driver);
}

void tty_driver_release_devices(tty_driver* driver)
{
	proc_tty_driver_unregister(driver);
	if (!(driver->flags & tty_driver_own_nodes)) {
		for (unsigned int i = 0; i < driver->line_count; i++)
			tty_unregister_device(driver, i);
	}
	if (driver->flags & tty_driver_one_cdev)
		tty_cdev_del(driver, 0);
}

} // namespace tarvo
