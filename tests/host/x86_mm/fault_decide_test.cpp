// Page-fault decisions on the error code alone: the access check against
// an area, the core's flags, the sanitised code and erratum 100.
#include <gtest/gtest.h>

#include <asm/fault.h>
#include <tarvo/mm_fault.h>

namespace tarvo {
namespace {

TEST(FaultDecide, AccessAgainstArea)
{
	const unsigned long R = vmf::read, W = vmf::write, X = vmf::exec;
	const struct {
		unsigned long error_code, vm_flags;
		bool denied;
	} rows[] = {
		{ ERRCODE_USER, R, false },				 // read of a missing page
		{ ERRCODE_USER, X, false },				 // any access bit will do
		{ ERRCODE_USER, 0, true },				 // a PROT_NONE area
		{ ERRCODE_USER | ERRCODE_WRITE, R, true },		 // error code 6: write, not writable
		{ ERRCODE_USER | ERRCODE_WRITE | ERRCODE_PROTECTION, R | W, false }, // copy on write
		{ ERRCODE_USER | ERRCODE_WRITE | ERRCODE_PROTECTION, R, true },	  // error code 7
		{ ERRCODE_USER | ERRCODE_PROTECTION, R | W | X, true },	  // read of a present page
		{ ERRCODE_USER | ERRCODE_PKEY, R | W, true },
		{ ERRCODE_USER | ERRCODE_SHADOW_STACK | ERRCODE_WRITE, R | W, true },
		{ ERRCODE_USER | ERRCODE_ENCLAVE, R, true },
	};
	for (const auto& r : rows)
		EXPECT_EQ(fault_access_denied(r.error_code, r.vm_flags), r.denied) << std::hex << r.error_code << " " << r.vm_flags;
}

TEST(FaultDecide, CoreFlags)
{
	EXPECT_EQ(fault_core_flags(0, false), 0x214u);
	EXPECT_EQ(fault_core_flags(ERRCODE_USER, true), 0x214u | FAULTF_FROM_USER);
	EXPECT_EQ(fault_core_flags(ERRCODE_WRITE, true), 0x214u | FAULTF_WRITE | FAULTF_FROM_USER);
	EXPECT_EQ(fault_core_flags(ERRCODE_SHADOW_STACK, false), 0x214u | FAULTF_WRITE);
	EXPECT_EQ(fault_core_flags(ERRCODE_FETCH, true), 0x214u | FAULTF_EXEC | FAULTF_FROM_USER);
}

TEST(FaultDecide, SanitisingAndErratum100)
{
	// A user read of a mapped kernel page looks like any protection fault.
	EXPECT_EQ(fault_error_sanitize(4, 0xffff888000000000UL), 5u);
	EXPECT_EQ(fault_error_sanitize(4, 0), 4u);
	EXPECT_EQ(fault_error_sanitize(6, 0x7fffffffe000UL), 6u);
	EXPECT_TRUE(fault_erratum_100(0x23, 0x100000000UL));
	EXPECT_TRUE(fault_erratum_100(0x0f, 0x100000000UL)); // an LDT selector
	EXPECT_FALSE(fault_erratum_100(0x23, 0xfffff000UL));
	EXPECT_FALSE(fault_erratum_100(0x33, 0x100000000UL));
	EXPECT_TRUE(fault_is_kernel_address(0xffff888000000000UL));
	EXPECT_FALSE(fault_is_kernel_address(0xffffffffff600000UL)); // the vsyscall page
	EXPECT_FALSE(fault_is_kernel_address(0x7fffffffefffUL));
}

} // namespace
} // namespace tarvo
