// The platform bus and the CPU devices in sysfs: a test platform driver
// binds a test device, its "driver" link appears, and the device's events
// carry its number, node name, driver and modalias; the CPUs present are
// devices of /sys/devices/system/cpu; the resource trees hold the memory
// map and the legacy ports.
#include <tarvo/cpu.h>
#include <tarvo/cpu_device.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/ioport.h>
#include <tarvo/platform_device.h>
#include <tarvo/printk.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>

#include "ktest.h"
#include "sysfs_files.h"

using namespace tarvo;

namespace {

int probes;
int ktest_platform_probe(platform_device* pdev)
{
	probes++;
	return platform_get_irq(pdev, 0) == 7 ? 0 : -EINVAL;
}

platform_driver test_driver = {ktest_platform_probe, nullptr, nullptr, {}, nullptr, false, false};

bool text_has(const char* path, const char* want)
{
	static char buf[4096];
	const ssize_t n = read_text(path, buf, sizeof(buf));
	const bool ok = n >= 0 && strstr(buf, want);
	if (!ok)
		pr_info("devmodel: %s holds \"%s\" (%zd), not \"%s\"\n", path, n >= 0 ? buf : "", n, want);
	return ok;
}

} // namespace

KTEST(devmodel_platform)
{
	KEXPECT(mount_sysfs_on_sys());
	KEXPECT(text_has("/sys/bus/platform/drivers_autoprobe", "1\n"));
	test_driver.driver.name = "ktest-plat";
	KEXPECT(platform_driver_register(&test_driver) == 0);
	const resource_range res[] = {{7, 7, nullptr, IORESOURCE_IRQ, 0, nullptr, nullptr, nullptr}};
	platform_device* pdev = platform_device_alloc("ktest-plat", 4);
	KEXPECT(pdev && platform_device_add_resources(pdev, res, 1) == 0);
	pdev->dev.devt = MKDEV(240, 9);
	KEXPECT(platform_device_add(pdev) == 0);
	KEXPECT(probes == 1 && pdev->dev.driver == &test_driver.driver);
	KEXPECT(link_reads("/sys/devices/platform/ktest-plat.4/driver", "../../../bus/platform/drivers/ktest-plat"));
	KEXPECT(link_reads("/sys/bus/platform/devices/ktest-plat.4", "../../../devices/platform/ktest-plat.4"));
	KEXPECT(text_has("/sys/devices/platform/ktest-plat.4/uevent",
			 "MAJOR=240\nMINOR=9\nDEVNAME=ktest-plat.4\nDRIVER=ktest-plat\nMODALIAS=platform:ktest-plat\n"));
	KEXPECT(text_has("/sys/devices/platform/ktest-plat.4/modalias", "platform:ktest-plat\n"));
	KEXPECT(text_has("/sys/dev/char/240:9/dev", "240:9\n"));
	// Writing "unbind" to the driver unbinds, and the link goes.
	KEXPECT(write_text("/sys/bus/platform/drivers/ktest-plat/unbind", "ktest-plat.4") == 12);
	KEXPECT(pdev->dev.driver == nullptr);
	char buf[8];
	KEXPECT(read_text("/sys/devices/platform/ktest-plat.4/driver/uevent", buf, sizeof(buf)) == -ENOENT);
	platform_device_unregister(pdev);
	platform_driver_unregister(&test_driver);
	pr_info("devmodel: platform driver bound, unbound and its events as expected\n");
}

KTEST(devmodel_cpus)
{
	KEXPECT(mount_sysfs_on_sys());
	char path[64];
	unsigned int cpu;
	for_each_cpu(cpu, cpu_present_mask) {
		snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%u/uevent", cpu);
		KEXPECT(text_has(path, "MODALIAS=cpu:type:x86,ven"));
		KEXPECT(get_cpu_device(cpu) != nullptr);
	}
	KEXPECT(get_cpu_device(nr_cpu_ids) == nullptr);
	KEXPECT(text_has("/sys/devices/system/cpu/possible", "0"));
	KEXPECT(text_has("/sys/devices/system/cpu/present", "0"));
	KEXPECT(text_has("/sys/devices/system/cpu/kernel_max", "\n"));
	KEXPECT(text_has("/sys/devices/system/cpu/vulnerabilities/meltdown", "\n"));
	KEXPECT(link_reads("/sys/bus/cpu/devices/cpu0", "../../../devices/system/cpu/cpu0"));
	// The boot CPU cannot go offline: it has no "online" file.
	char buf[8];
	KEXPECT(read_text("/sys/devices/system/cpu/cpu0/online", buf, sizeof(buf)) == -ENOENT);
	pr_info("devmodel: CPU devices as expected\n");
}

KTEST(devmodel_resources)
{
	resource_range r;
	int depth;
	bool ram = false, kernel_code = false;
	for (size_t i = 0; resource_tree_nth(&iomem_resource, i, &r, &depth); i++) {
		ram |= depth == 0 && !strcmp(r.name, "System RAM");
		kernel_code |= depth == 1 && !strcmp(r.name, "Kernel code");
	}
	KEXPECT(ram && kernel_code);
	bool keyboard = false;
	for (size_t i = 0; resource_tree_nth(&ioport_resource, i, &r, &depth); i++)
		keyboard |= !strcmp(r.name, "keyboard") && r.start == 0x60;
	KEXPECT(keyboard);
	KEXPECT(page_is_ram(0x100));
	// The ports of the first PIC are taken.
	KEXPECT(request_region(0x20, 2, "ktest") == nullptr);
	resource_range* mine = request_region(0x2e0, 8, "ktest");
	KEXPECT(mine != nullptr);
	release_region(0x2e0, 8);
	pr_info("devmodel: resource trees as expected\n");
}
