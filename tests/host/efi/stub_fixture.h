// Fixture of the firmware stub's host tests: a fresh fake firmware that the
// stub's state points at, default options, and the stub's seams.
#pragma once

#include "fake_firmware.h"

#include "../../../arch/x86/boot/efistub/options.h"
#include "../../../arch/x86/boot/efistub/stub.h"
#include "../../../arch/x86/boot/efistub/tdx.h"
#include "../../../arch/x86/boot/efistub/unaccepted.h"

#include <gtest/gtest.h>

#include <vector>

namespace efi_test {

// The fake TDX module: whether the guest is one, and the TDCALLs it saw.
struct fake_tdx {
	bool guest = false;
	std::vector<std::pair<u64, u64>> calls; // leaf, rcx
	// Page sizes (levels) the module refuses, e.g. 1 GiB pages.
	bool refuse_level[3] = {};
};
extern fake_tdx tdx;

class StubTest : public ::testing::Test {
protected:
	fake_firmware firmware;

	void SetUp() override;
	void TearDown() override;
};

} // namespace efi_test
