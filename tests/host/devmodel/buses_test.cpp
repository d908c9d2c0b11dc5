// The auxiliary and faux buses: matching on module and function, the
// "irqs" directory, and faux devices bound at once under "faux".
#include "devmodel_fixture.h"

#include <cstring>

#include <tarvo/auxiliary_bus.h>
#include <tarvo/errno.h>
#include <tarvo/faux.h>

using namespace tarvo;

namespace {

struct Buses : DevmodelFixture {};

int aux_probed;
int aux_probe(auxiliary_device*, const auxiliary_device_id* id)
{
	aux_probed = static_cast<int>(id->driver_data);
	return 0;
}

TEST_F(Buses, AuxiliaryMatchesModuleAndFunctionExactly)
{
	static const auxiliary_device_id near_ids[] = {{"mod.fu", 1}, {"mod.funcx", 2}, {"", 0}};
	static const auxiliary_device_id exact_ids[] = {{"mod.func", 3}, {"", 0}};
	auxiliary_driver near = {aux_probe, nullptr, nullptr, "near", {}, near_ids};
	auxiliary_driver exact = {aux_probe, nullptr, nullptr, nullptr, {}, exact_ids};
	ASSERT_EQ(__auxiliary_driver_register(&near, "mod"), 0);
	ASSERT_EQ(__auxiliary_driver_register(&exact, "other"), 0);
	EXPECT_STREQ(near.driver.name, "mod.near");
	EXPECT_STREQ(exact.driver.name, "other");

	device* parent = root_device_register("auxparent");
	auxiliary_device aux = {};
	aux.name = "func";
	aux.id = 3;
	aux.dev.parent = parent;
	aux.dev.release = [](device*) {};
	ASSERT_EQ(auxiliary_device_init(&aux), 0);
	ASSERT_EQ(auxiliary_device_add(&aux, "mod"), 0);
	EXPECT_STREQ(dev_name(&aux.dev), "mod.func.3");
	EXPECT_EQ(aux.dev.driver, &exact.driver);
	EXPECT_EQ(aux_probed, 3);
	EXPECT_NE(read_attr(&aux.dev.kobj, "uevent").find("MODALIAS=auxiliary:mod.func\n"), std::string::npos);

	// The "irqs" directory: one file per interrupt, each number once.
	EXPECT_EQ(auxiliary_device_sysfs_irq_add(&aux, 17), 0);
	EXPECT_TRUE(sysfs_exists("devices/auxparent/mod.func.3/irqs/17"));
	EXPECT_EQ(auxiliary_device_sysfs_irq_add(&aux, 17), -EBUSY);
	auxiliary_device_sysfs_irq_remove(&aux, 18); // logs that 18 does not exist
	auxiliary_device_sysfs_irq_remove(&aux, 17);
	EXPECT_FALSE(sysfs_exists("devices/auxparent/mod.func.3/irqs/17"));

	auxiliary_device_delete(&aux);
	auxiliary_device_uninit(&aux);
	// Refused: no parent, no name.
	auxiliary_device orphan = {};
	orphan.name = "x";
	EXPECT_EQ(auxiliary_device_init(&orphan), -EINVAL);
	root_device_unregister(parent);
	auxiliary_driver_unregister(&near);
	auxiliary_driver_unregister(&exact);
}

int faux_probe_result;
int faux_probe(faux_device*) { return faux_probe_result; }
const faux_device_ops faux_ops = {faux_probe, nullptr};

TEST_F(Buses, FauxDevicesBindAtOnce)
{
	faux_device* fd = faux_device_create("fauxone", nullptr, &faux_ops);
	ASSERT_NE(fd, nullptr);
	EXPECT_TRUE(sysfs_exists("devices/faux/fauxone"));
	EXPECT_EQ(sysfs_link_target("devices/faux/fauxone/driver"), "faux_driver");
	faux_probe_result = -EIO;
	faux_device* failing = faux_device_create("fauxtwo", nullptr, &faux_ops);
	ASSERT_NE(failing, nullptr); // still created, with no driver
	EXPECT_EQ(failing->dev.driver, nullptr);
	faux_device_destroy(failing);
	faux_device_destroy(fd);
	faux_device_destroy(nullptr);
	EXPECT_FALSE(sysfs_exists("devices/faux/fauxone"));
	faux_probe_result = 0;
}

} // namespace
