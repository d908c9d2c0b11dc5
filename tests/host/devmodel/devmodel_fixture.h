#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tarvo/device.h>

// The device model started once over real sysfs; uevents and driver
// calls recorded per test.
extern std::vector<std::string> sent_events; // "action@path|VAR=value|..."
extern std::vector<std::string> calls;	     // what drivers were asked, in order

struct DevmodelFixture : ::testing::Test {
	void SetUp() override;
	void TearDown() override;
};

// The sysfs node at path below /sys (with a reference dropped at once), or null.
bool sysfs_exists(const char* path);
// Where the link at path points, as the target's directory name.
std::string sysfs_link_target(const char* path);
// An attribute's text as reading it shows.
std::string read_attr(tarvo::kobject* kobj, const char* name);
// The events sent for one action on one object, e.g. "bind@/devices/alpha0".
std::vector<std::string> events_named(const char* action_at_path);
