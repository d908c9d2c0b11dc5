// The "tty" directory: line disciplines and one file per tty driver.
#include <tarvo/seq_file.h>
#include <tarvo/tty.h>

#include "proc_base.h"

namespace tarvo {

static proc_dir_entry* proc_tty_driver_dir;

void proc_tty_start()
{
	if (!proc_mkdir("tty", nullptr))
		return;
	proc_mkdir("tty/ldisc", nullptr);
	proc_tty_driver_dir = proc_mkdir_mode("tty/driver", 0500, nullptr);
}

static int proc_tty_driver_show(seq_file* m, void*)
{
	auto* driver = static_cast<tty_driver*>(m->sf_private);
	return driver->ops->describe_driver(m, driver);
}

void proc_tty_driver_register(tty_driver* driver)
{
	if (!driver->long_name || driver->proc_node || !driver->ops || !driver->ops->describe_driver)
		return;
	driver->proc_node = proc_create_single_data(driver->long_name, 0, proc_tty_driver_dir, proc_tty_driver_show,
						    driver);
}

void proc_tty_driver_unregister(tty_driver* driver)
{
	if (!driver->proc_node)
		return;
	remove_proc_entry(driver->long_name, proc_tty_driver_dir);
	driver->proc_node = nullptr;
}

} // namespace tarvo
