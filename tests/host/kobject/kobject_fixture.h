#pragma once

#include <gtest/gtest.h>

// Sysfs started once; captured events cleared for each test.
struct KobjectFixture : ::testing::Test {
	void SetUp() override;
	void TearDown() override;
};
