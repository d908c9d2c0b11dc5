// The platform bus: naming by instance number, resources claimed in the
// trees (interrupts never), interrupt look-up, and the match rules.
#include "devmodel_fixture.h"

#include <cstring>

#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/platform_device.h>
#include <tarvo/util.h>

using namespace tarvo;

namespace {

struct Platform : DevmodelFixture {};

TEST_F(Platform, NamesFromInstanceNumbers)
{
	platform_device* none = platform_device_register_simple("plain", PLATFORM_DEVID_NONE, nullptr, 0);
	platform_device* fixed = platform_device_register_simple("plain", 3, nullptr, 0);
	platform_device* a0 = platform_device_register_simple("autodev", PLATFORM_DEVID_AUTO, nullptr, 0);
	platform_device* a1 = platform_device_register_simple("autodev", PLATFORM_DEVID_AUTO, nullptr, 0);
	ASSERT_FALSE(IS_ERR(none) || IS_ERR(fixed) || IS_ERR(a0) || IS_ERR(a1));
	EXPECT_STREQ(dev_name(&none->dev), "plain");
	EXPECT_STREQ(dev_name(&fixed->dev), "plain.3");
	EXPECT_STREQ(dev_name(&a0->dev), "autodev.0.auto");
	EXPECT_STREQ(dev_name(&a1->dev), "autodev.1.auto");
	EXPECT_TRUE(sysfs_exists("devices/platform/plain.3/driver_override"));
	EXPECT_EQ(sysfs_link_target("bus/platform/devices/autodev.1.auto"), "autodev.1.auto");
	EXPECT_EQ(read_attr(&fixed->dev.kobj, "modalias"), "platform:plain\n");
	// Deleting the first frees number 0 for the next.
	platform_device_unregister(a0);
	platform_device* again = platform_device_register_simple("autodev", PLATFORM_DEVID_AUTO, nullptr, 0);
	ASSERT_FALSE(IS_ERR(again));
	EXPECT_STREQ(dev_name(&again->dev), "autodev.0.auto");
	for (platform_device* p : {none, fixed, a1, again})
		platform_device_unregister(p);
}

TEST_F(Platform, ResourcesAreClaimedExceptInterrupts)
{
	const resource_range res[] = {
		{0x2f8, 0x2ff, nullptr, IORESOURCE_IO, 0, nullptr, nullptr, nullptr},
		{0xfed40000, 0xfed40fff, "regs", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr},
		{5, 5, "wake", IORESOURCE_IRQ, 0, nullptr, nullptr, nullptr},
		{0, 0, "zero", IORESOURCE_IRQ, 0, nullptr, nullptr, nullptr},
	};
	platform_device* pdev = platform_device_register_simple("resdev", 1, res, 4);
	ASSERT_FALSE(IS_ERR(pdev));
	resource_range* io = platform_get_resource(pdev, IORESOURCE_IO, 0);
	ASSERT_NE(io, nullptr);
	EXPECT_EQ(io->parent, &ioport_resource);
	EXPECT_STREQ(io->name, "resdev.1"); // unnamed: the device's name
	EXPECT_EQ(platform_get_resource_byname(pdev, IORESOURCE_MEM, "regs")->parent, &iomem_resource);
	EXPECT_EQ(platform_get_resource(pdev, IORESOURCE_IRQ, 0)->parent, nullptr);
	EXPECT_EQ(platform_get_mem_or_io(pdev, 1), platform_get_resource(pdev, IORESOURCE_MEM, 0));
	EXPECT_EQ(platform_get_irq(pdev, 0), 5);
	EXPECT_EQ(platform_get_irq_byname(pdev, "wake"), 5);
	EXPECT_EQ(platform_get_irq_optional(pdev, 1), -EINVAL); // 0 is no interrupt
	EXPECT_EQ(platform_get_irq_optional(pdev, 2), -ENXIO);
	EXPECT_EQ(platform_irq_count(pdev), 1);

	// Ports straddling the claimed ones conflict: the device is not added.
	const resource_range clash[] = {{0x2fc, 0x305, nullptr, IORESOURCE_IO, 0, nullptr, nullptr, nullptr}};
	platform_device* second = platform_device_register_simple("clash", PLATFORM_DEVID_AUTO, clash, 1);
	EXPECT_EQ(PTR_ERR(second), -EBUSY);
	EXPECT_FALSE(sysfs_exists("devices/platform/clash.0.auto"));

	platform_device_unregister(pdev);
	EXPECT_EQ(ioport_resource.child, nullptr);
}

int probed;
int count_probe(platform_device*)
{
	probed++;
	return 0;
}

int defer_probe(platform_device*) { return -EPROBE_DEFER; }

TEST_F(Platform, MatchByTableNameAndOverride)
{
	static const platform_device_id ids[] = {{"tabled", 7}, {"", 0}};
	platform_driver by_table = {count_probe, nullptr, nullptr, {}, ids, false, false};
	by_table.driver.name = "table-driver";
	platform_driver by_name = {count_probe, nullptr, nullptr, {}, nullptr, false, false};
	by_name.driver.name = "named";
	ASSERT_EQ(platform_driver_register(&by_table), 0);
	ASSERT_EQ(platform_driver_register(&by_name), 0);
	platform_device* t = platform_device_register_simple("tabled", PLATFORM_DEVID_NONE, nullptr, 0);
	platform_device* n = platform_device_alloc("named", PLATFORM_DEVID_NONE);
	n->driver_override = kstrdup("table-driver", GFP_KERNEL);
	ASSERT_EQ(platform_device_add(n), 0);
	EXPECT_EQ(t->dev.driver, &by_table.driver);
	EXPECT_EQ(t->id_entry->driver_data, 7u);
	// The override names the other driver, so the name rule never applies.
	EXPECT_EQ(n->dev.driver, &by_table.driver);
	EXPECT_EQ(sysfs_link_target("devices/platform/named/driver"), "table-driver");
	EXPECT_EQ(probed, 2);
	platform_device_unregister(t);
	platform_device_unregister(n);
	platform_driver_unregister(&by_table);
	platform_driver_unregister(&by_name);
}

TEST_F(Platform, ProbeOnceDriversRefuseDeferralAndLaterDevices)
{
	platform_driver once = {nullptr, nullptr, nullptr, {}, nullptr, false, false};
	once.driver.name = "oncedrv";
	EXPECT_EQ(platform_driver_probe(&once, count_probe), -ENODEV); // nothing to bind now
	platform_device* early = platform_device_register_simple("oncedrv", PLATFORM_DEVID_NONE, nullptr, 0);
	probed = 0;
	ASSERT_EQ(platform_driver_probe(&once, count_probe), 0);
	EXPECT_EQ(probed, 1);
	platform_device* late = platform_device_register_simple("oncedrv", 2, nullptr, 0);
	EXPECT_EQ(late->dev.driver, nullptr);
	platform_device_unregister(late);
	platform_device_unregister(early);
	platform_driver_unregister(&once);

	platform_driver deferring = {defer_probe, nullptr, nullptr, {}, nullptr, true, false};
	deferring.driver.name = "deferring";
	ASSERT_EQ(platform_driver_register(&deferring), 0);
	platform_device* d = platform_device_register_simple("deferring", PLATFORM_DEVID_NONE, nullptr, 0);
	EXPECT_EQ(d->dev.driver, nullptr);
	char text[128] = "";
	deferred_devices_text(text, sizeof(text));
	EXPECT_STREQ(text, ""); // refused, not deferred
	platform_device_unregister(d);
	platform_driver_unregister(&deferring);
}

} // namespace
