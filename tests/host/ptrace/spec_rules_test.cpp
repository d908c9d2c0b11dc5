// The speculation process-control rules against each policy.
#include <gtest/gtest.h>

#include <asm/spec_ctrl_task.h>

namespace tarvo {
namespace {

spec_policy ssb_policy(u32 mode) { return { mode, 0, 0, false, true, true }; }

long set(const spec_policy& p, int which, unsigned long ctrl, unsigned long* bits)
{
	bool l1d = false, barrier = false;
	return spec_rule_set(&p, which, ctrl, bits, &l1d, &barrier);
}

TEST(SpecRules, StoreBypassTable)
{
	spec_policy prctl = ssb_policy(2);
	struct row {
		unsigned long ctrl;
		long result;
		long get_after;
	} rows[] = {
		{ PR_SPEC_DISABLE, 0, PR_SPEC_PRCTL | PR_SPEC_DISABLE },
		{ PR_SPEC_ENABLE, 0, PR_SPEC_PRCTL | PR_SPEC_ENABLE },
		{ PR_SPEC_DISABLE_NOEXEC, 0, PR_SPEC_PRCTL | PR_SPEC_DISABLE_NOEXEC },
		{ PR_SPEC_FORCE_DISABLE, 0, PR_SPEC_PRCTL | PR_SPEC_FORCE_DISABLE },
		{ PR_SPEC_ENABLE, -EPERM, PR_SPEC_PRCTL | PR_SPEC_FORCE_DISABLE },
		{ PR_SPEC_DISABLE_NOEXEC, -EPERM, PR_SPEC_PRCTL | PR_SPEC_FORCE_DISABLE },
		{ 3, -ERANGE, PR_SPEC_PRCTL | PR_SPEC_FORCE_DISABLE },
	};
	unsigned long bits = 0;
	EXPECT_EQ(spec_rule_get(&prctl, PR_SPEC_STORE_BYPASS, bits, false), PR_SPEC_PRCTL | PR_SPEC_ENABLE);
	for (const row& r : rows) {
		EXPECT_EQ(set(prctl, PR_SPEC_STORE_BYPASS, r.ctrl, &bits), r.result) << r.ctrl;
		EXPECT_EQ(spec_rule_get(&prctl, PR_SPEC_STORE_BYPASS, bits, false), r.get_after) << r.ctrl;
	}
	EXPECT_EQ(spec_rule_get(&prctl, PR_SPEC_STORE_BYPASS, bits, false), 9) << "force-disabled reads 9";
}

TEST(SpecRules, StoreBypassOutsidePrctlModes)
{
	unsigned long bits = 0;
	EXPECT_EQ(set(ssb_policy(1), PR_SPEC_STORE_BYPASS, PR_SPEC_DISABLE, &bits), -ENXIO);
	EXPECT_EQ(set(ssb_policy(0), PR_SPEC_STORE_BYPASS, PR_SPEC_DISABLE, &bits), -ENXIO);
	EXPECT_EQ(bits, 0u);
	spec_policy vulnerable = ssb_policy(0);
	EXPECT_EQ(spec_rule_get(&vulnerable, PR_SPEC_STORE_BYPASS, 0, false), PR_SPEC_ENABLE);
	vulnerable.bug_ssb = false;
	EXPECT_EQ(spec_rule_get(&vulnerable, PR_SPEC_STORE_BYPASS, 0, false), PR_SPEC_NOT_AFFECTED);
	spec_policy always = ssb_policy(1);
	EXPECT_EQ(spec_rule_get(&always, PR_SPEC_STORE_BYPASS, 0, false), PR_SPEC_DISABLE);
}

TEST(SpecRules, IndirectBranch)
{
	spec_policy none{ 0, 0, 0, false, true, true };
	unsigned long bits = 0;
	EXPECT_EQ(spec_rule_get(&none, PR_SPEC_INDIRECT_BRANCH, 0, false), PR_SPEC_ENABLE);
	EXPECT_EQ(set(none, PR_SPEC_INDIRECT_BRANCH, PR_SPEC_DISABLE, &bits), -EPERM);
	EXPECT_EQ(set(none, PR_SPEC_INDIRECT_BRANCH, PR_SPEC_ENABLE, &bits), 0);

	spec_policy prctl{ 0, 3, 3, false, true, true };
	bool l1d = false, barrier = false;
	EXPECT_EQ(spec_rule_set(&prctl, PR_SPEC_INDIRECT_BRANCH, PR_SPEC_DISABLE, &bits, &l1d, &barrier), 0);
	EXPECT_TRUE(barrier) << "a barrier follows a disable";
	EXPECT_EQ(spec_rule_get(&prctl, PR_SPEC_INDIRECT_BRANCH, bits, false), PR_SPEC_PRCTL | PR_SPEC_DISABLE);
	EXPECT_EQ(set(prctl, PR_SPEC_INDIRECT_BRANCH, PR_SPEC_FORCE_DISABLE, &bits), 0);
	EXPECT_EQ(set(prctl, PR_SPEC_INDIRECT_BRANCH, PR_SPEC_ENABLE, &bits), -EPERM);
	EXPECT_EQ(spec_rule_get(&prctl, PR_SPEC_INDIRECT_BRANCH, bits, false), PR_SPEC_PRCTL | PR_SPEC_FORCE_DISABLE);

	spec_policy strict{ 0, 1, 1, false, true, true };
	bits = 0;
	EXPECT_EQ(set(strict, PR_SPEC_INDIRECT_BRANCH, PR_SPEC_DISABLE, &bits), 0);
	EXPECT_EQ(bits, 0u) << "always on already: nothing to change";
	EXPECT_EQ(set(strict, PR_SPEC_INDIRECT_BRANCH, PR_SPEC_ENABLE, &bits), -EPERM);
	EXPECT_EQ(spec_rule_get(&strict, PR_SPEC_INDIRECT_BRANCH, 0, false), PR_SPEC_DISABLE);
	spec_policy unaffected{ 0, 3, 3, false, true, false };
	EXPECT_EQ(spec_rule_get(&unaffected, PR_SPEC_INDIRECT_BRANCH, 0, false), PR_SPEC_NOT_AFFECTED);
}

TEST(SpecRules, L1dFlushAndUnknown)
{
	spec_policy off{ 0, 0, 0, false, true, true };
	spec_policy on{ 0, 0, 0, true, true, true };
	unsigned long bits = 0;
	bool l1d = false, barrier = false;
	EXPECT_EQ(spec_rule_get(&off, PR_SPEC_L1D_FLUSH, 0, false), PR_SPEC_FORCE_DISABLE);
	EXPECT_EQ(spec_rule_set(&off, PR_SPEC_L1D_FLUSH, PR_SPEC_ENABLE, &bits, &l1d, &barrier), -EPERM);
	EXPECT_EQ(spec_rule_set(&on, PR_SPEC_L1D_FLUSH, PR_SPEC_ENABLE, &bits, &l1d, &barrier), 0);
	EXPECT_TRUE(l1d);
	EXPECT_EQ(spec_rule_get(&on, PR_SPEC_L1D_FLUSH, 0, l1d), PR_SPEC_PRCTL | PR_SPEC_ENABLE);
	EXPECT_EQ(spec_rule_set(&on, PR_SPEC_L1D_FLUSH, PR_SPEC_FORCE_DISABLE, &bits, &l1d, &barrier), -ERANGE);
	EXPECT_EQ(spec_rule_get(&on, 3, 0, false), -ENODEV);
	EXPECT_EQ(spec_rule_set(&on, 3, PR_SPEC_ENABLE, &bits, &l1d, &barrier), -ENODEV);
}

} // namespace
} // namespace tarvo
