// Pseudo terminals on devpts: /dev/ptmx (5,2) allocates a pair in the
// devpts instance of the opened node, the slave appears there as its index
// and disappears when the master closes; the pair's index goes back when
// the pair is destroyed. Also the open-the-peer request and the drivers'
// start-up.
#include <tarvo/cdev.h>
#include <tarvo/cred.h>
#include <tarvo/devpts_fs.h>
#include <tarvo/err.h>
#include <tarvo/fdtable.h>
#include <tarvo/file.h>
#include <tarvo/fs.h>
#include <tarvo/init.h>
#include <tarvo/mutex.h>
#include <tarvo/open.h>
#include <tarvo/panic.h>
#include <tarvo/slab.h>
#include <tarvo/tty.h>

#include "pty_internal.h"
#include "tty_internal.h"

namespace tarvo {

namespace {

// Guards creation, removal and lookup of slave nodes.
DEFINE_MUTEX(devpts_mutex);

file_operations ptmx_fops;

// The devpts instance of a pair: the master's driver data.
devpts_instance* pair_instance(tty* tty)
{
	struct tty* master = tty_is_pty_master(tty) ? tty : tty->link;
	return master ? static_cast<devpts_instance*>(master->driver_private) : nullptr;
}

int ptmx_open(inode*, file* filp)
{
	filp->f_open_mode &= ~(FM_SEEK | FM_PREAD | FM_PWRITE);
	auto* priv = static_cast<tty_file_private*>(kzalloc(sizeof(tty_file_private), GFP_KERNEL));
	if (!priv)
		return -ENOMEM;
	INIT_LIST_HEAD(&priv->list);
	priv->file = filp;

	devpts_instance* inst = devpts_get_instance(filp);
	if (IS_ERR(inst)) {
		kfree(priv);
		return static_cast<int>(PTR_ERR(inst));
	}
	mutex_lock(&devpts_mutex);
	int index = devpts_alloc_index(inst);
	mutex_unlock(&devpts_mutex);
	if (index < 0) {
		devpts_put_instance(inst);
		kfree(priv);
		return index;
	}

	tty* tty = pty_pair_create(index);
	if (IS_ERR(tty)) {
		devpts_free_index(inst, index);
		devpts_put_instance(inst);
		kfree(priv);
		return static_cast<int>(PTR_ERR(tty));
	}
	// From here the pair's removal gives index and instance back.
	tty->driver_private = inst;
	filp->f_private = priv;
	tty_add_file(tty, priv);

	mutex_lock(&devpts_mutex);
	dentry* slave_node = devpts_add_slave(inst, index, tty->link);
	mutex_unlock(&devpts_mutex);
	int retval = IS_ERR(slave_node) ? static_cast<int>(PTR_ERR(slave_node)) : 0;
	if (!retval) {
		tty->link->driver_private = slave_node;
		retval = tty->ops->open(tty, filp);
	}
	tty_unlock(tty);
	if (retval) {
		filp->f_private = nullptr;
		tty_release_file(tty, priv);
		return retval;
	}
	return 0;
}

// The first file of the master: the ptmx file that made the pair.
file* master_file_get(tty* tty)
{
	file* f = nullptr;
	unsigned long flags;
	spin_lock_irqsave(&tty->files_lock, flags);
	if (!list_empty(&tty->tty_files)) {
		auto* priv = container_of(tty->tty_files.next, tty_file_private, list);
		f = file_take_ref(priv->file);
	}
	spin_unlock_irqrestore(&tty->files_lock, flags);
	return f;
}

} // namespace

void pty_devpts_kill(tty* slave)
{
	mutex_lock(&devpts_mutex);
	auto* node = static_cast<dentry*>(slave->driver_private);
	slave->driver_private = nullptr;
	if (node)
		devpts_remove_slave(node);
	mutex_unlock(&devpts_mutex);
}

tty* pty_devpts_tty_of_file(file* filp)
{
	mutex_lock(&devpts_mutex);
	auto* tty = static_cast<struct tty*>(devpts_slave_data(filp->f_location.p_dentry));
	mutex_unlock(&devpts_mutex);
	return tty;
}

void pty_devpts_release_index(tty* tty)
{
	devpts_instance* inst = pair_instance(tty);
	if (!inst)
		return;
	struct tty* master = tty_is_pty_master(tty) ? tty : tty->link;
	master->driver_private = nullptr;
	devpts_free_index(inst, tty->index);
	devpts_put_instance(inst);
}

// Opens the slave of a master as a new descriptor. Only access mode,
// non-blocking, no-controlling-terminal and close-on-exec are honoured:
// the node already exists, so creation flags have no meaning here.
int tty_open_peer_ioctl(tty* tty, int flags)
{
	if (!tty_is_pty_master(tty) || tty->driver != ptm_driver)
		return -EIO;
	u32 oflags = u32(flags) & (O_ACCMODE | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	int fd = get_unused_fd_flags(oflags);
	if (fd < 0)
		return fd;
	file* ptmx = master_file_get(tty);
	mount_view* mnt = ptmx ? devpts_find_mount(ptmx, pair_instance(tty))
			       : static_cast<mount_view*>(ERR_PTR(-EIO));
	if (ptmx)
		fput(ptmx);
	if (IS_ERR(mnt)) {
		put_unused_fd(unsigned(fd));
		return static_cast<int>(PTR_ERR(mnt));
	}
	mutex_lock(&devpts_mutex);
	auto* node = static_cast<dentry*>(tty->link->driver_private);
	path p = { mnt, node ? dentry_get(node) : nullptr };
	mutex_unlock(&devpts_mutex);
	file* f = p.p_dentry ? dentry_open(&p, oflags, current_cred()) : static_cast<file*>(ERR_PTR(-EIO));
	if (p.p_dentry)
		dput(p.p_dentry);
	mntput(mnt);
	if (IS_ERR(f)) {
		put_unused_fd(unsigned(fd));
		return static_cast<int>(PTR_ERR(f));
	}
	fd_install(unsigned(fd), f);
	return fd;
}

namespace {

int pty_start()
{
	if (pty_drivers_alloc())
		panic("Couldn't allocate Unix98 ptm driver");
	if (tty_register_driver(ptm_driver))
		panic("Couldn't register Unix98 ptm driver");
	if (tty_register_driver(pts_driver))
		panic("Couldn't register Unix98 pts driver");
	static char_device ptmx_cdev;
	ptmx_fops = tty_fops;
	ptmx_fops.open = ptmx_open;
	cdev_init(&ptmx_cdev, &ptmx_fops);
	if (cdev_add(&ptmx_cdev, MKDEV(5, 2), 1) || register_chrdev_region(MKDEV(5, 2), 1, "/dev/ptmx") < 0)
		panic("Couldn't register /dev/ptmx driver");
	return 0;
}
device_initcall(pty_start);

} // namespace

} // namespace tarvo
