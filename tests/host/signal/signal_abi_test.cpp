// The pure rules of signals: set operations and the fixed classes, which
// union fields a siginfo carries, which user-supplied layouts are known,
// the RLIMIT_SIGPENDING bound, the signal frame against the user ABI's
// offsets, and the clone3 record's size and field rules.
//
// The signal header comes first: its names are the C library's macros.
#include <tarvo/signal_abi.h>

#include "../../../kernel/fork_clone3.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace tarvo {
namespace {

TEST(SignalSets, MaskAndFirst)
{
	EXPECT_EQ(sig_bit(1), 1ULL);
	EXPECT_EQ(sig_bit(64), 1ULL << 63);
	EXPECT_TRUE(sigset_has(sig_bit(12) | sig_bit(10), 12));
	EXPECT_FALSE(sigset_has(sig_bit(12), 11));
	EXPECT_EQ(sigset_first(sig_bit(33) | sig_bit(17)), 17);
	EXPECT_TRUE(sig_valid(0));
	EXPECT_TRUE(sig_valid(64));
	EXPECT_FALSE(sig_valid(65));
	EXPECT_FALSE(sig_valid(-1));
}

TEST(SignalSets, ClassesHoldTheirMembers)
{
	struct row {
		u64 cls;
		std::initializer_list<int> members;
	} rows[] = {
		{ SIG_KERNEL_ONLY, { 9, 19 } },
		{ SIG_STOP_SET, { 19, 20, 21, 22 } },
		{ SIG_DEFAULT_IGNORE, { 17, 18, 23, 28 } },
		{ SIG_CORE_SET, { 3, 4, 5, 6, 7, 8, 11, 24, 25, 31 } },
		{ SIG_SYNCHRONOUS, { 4, 5, 7, 8, 11, 31 } },
	};
	for (const row& r : rows) {
		u64 built = 0;
		for (int s : r.members)
			built |= sig_bit(s);
		EXPECT_EQ(built, r.cls);
		for (int s = 1; s <= 64; s++)
			EXPECT_EQ(sig_in_class(s, r.cls), (built & sig_bit(s)) != 0 && s < 32) << s;
	}
	// Real-time signals belong to no class.
	EXPECT_FALSE(sig_in_class(32, ~0ULL));
}

TEST(SiginfoLayout, ByTableAndCode)
{
	struct row {
		int sig, code;
		siginfo_layout layout;
	} rows[] = {
		{ 11, 1, siginfo_layout::fault },      { 11, 3, siginfo_layout::fault_bnd },
		{ 11, 4, siginfo_layout::fault_pkey }, { 7, 4, siginfo_layout::fault_mce },
		{ 7, 5, siginfo_layout::fault_mce },   { 5, 6, siginfo_layout::fault_perf },
		{ 17, 1, siginfo_layout::child },      { 29, 2, siginfo_layout::poll },
		{ 31, 1, siginfo_layout::sys },	       { 11, 11, siginfo_layout::kill }, // past SIGSEGV's limit
		{ 10, 3, siginfo_layout::poll },       { 10, 7, siginfo_layout::kill },
		{ 10, 0, siginfo_layout::kill },       { 10, 0x80, siginfo_layout::kill },
		{ 34, -2, siginfo_layout::timer },     { 10, -5, siginfo_layout::poll },
		{ 10, -1, siginfo_layout::rt },	       { 10, -6, siginfo_layout::rt },
	};
	for (const row& r : rows)
		EXPECT_EQ(siginfo_layout_of(r.sig, r.code), r.layout) << r.sig << " " << r.code;
}

TEST(SiginfoLayout, KnownForUserSupplied)
{
	EXPECT_TRUE(siginfo_layout_known(10, 0x80));
	EXPECT_TRUE(siginfo_layout_known(11, 10));
	EXPECT_FALSE(siginfo_layout_known(11, 11));
	EXPECT_TRUE(siginfo_layout_known(10, 6));
	EXPECT_FALSE(siginfo_layout_known(10, 7));
	EXPECT_TRUE(siginfo_layout_known(10, -7));
	EXPECT_FALSE(siginfo_layout_known(10, -8));
	EXPECT_TRUE(siginfo_layout_known(10, -60));
	EXPECT_FALSE(siginfo_layout_known(10, -59));
}

TEST(SigqueueBound, CountAfterIncrementAtMostLimit)
{
	EXPECT_TRUE(sigqueue_charge_allowed(5, 5, false));
	EXPECT_FALSE(sigqueue_charge_allowed(6, 5, false));
	EXPECT_TRUE(sigqueue_charge_allowed(6, 5, true));
	// A limit of 0 refuses every entry unless the send overrides it.
	EXPECT_FALSE(sigqueue_charge_allowed(1, 0, false));
	EXPECT_TRUE(sigqueue_charge_allowed(1, 0, true));
}

TEST(SignalFrame, OffsetsOfTheUserAbi)
{
	EXPECT_EQ(sizeof(rt_sigframe), 440u);
	EXPECT_EQ(offsetof(rt_sigframe, uc_flags), 0x8u);
	EXPECT_EQ(offsetof(rt_sigframe, ss_base), 0x18u);
	EXPECT_EQ(offsetof(rt_sigframe, ss_flags), 0x20u);
	EXPECT_EQ(offsetof(rt_sigframe, ss_size), 0x28u);
	EXPECT_EQ(offsetof(rt_sigframe, di), 0x70u);
	EXPECT_EQ(offsetof(rt_sigframe, sp), 0xa8u);
	EXPECT_EQ(offsetof(rt_sigframe, ip), 0xb0u);
	EXPECT_EQ(offsetof(rt_sigframe, err), 0xc8u);
	EXPECT_EQ(offsetof(rt_sigframe, trapno), 0xd0u);
	EXPECT_EQ(offsetof(rt_sigframe, oldmask), 0xd8u);
	EXPECT_EQ(offsetof(rt_sigframe, cr2), 0xe0u);
	EXPECT_EQ(offsetof(rt_sigframe, fpstate), 0xe8u);
	EXPECT_EQ(offsetof(rt_sigframe, sigmask), 0x130u);
	EXPECT_EQ(offsetof(rt_sigframe, info), 0x138u);
	EXPECT_EQ(sizeof(ksiginfo), 48u);
	EXPECT_EQ(sizeof(sig_action), 32u);
	EXPECT_EQ(sizeof(user_stack_record), 24u);
	EXPECT_EQ(sizeof(fpx_sw_bytes), 48u);
	// Restoring may change the arithmetic flags, TF, DF, RF and AC only.
	EXPECT_EQ(FIX_EFLAGS & 0x200, 0u);  // not IF
	EXPECT_EQ(FIX_EFLAGS & 0x3000, 0u); // not IOPL
	EXPECT_EQ(FIX_EFLAGS & 0x50dd5, 0x50dd5u);
}

TEST(AltStack, OnStackIsAboveBaseAndWithinSize)
{
	EXPECT_FALSE(sp_on_altstack(0x1000, 0x1000, 0x800));
	EXPECT_TRUE(sp_on_altstack(0x1001, 0x1000, 0x800));
	EXPECT_TRUE(sp_on_altstack(0x1800, 0x1000, 0x800));
	EXPECT_FALSE(sp_on_altstack(0x1801, 0x1000, 0x800));
}

TEST(Clone3, SizeRules)
{
	EXPECT_EQ(clone3_size_check(63), -EINVAL);
	EXPECT_EQ(clone3_size_check(64), 0);
	EXPECT_EQ(clone3_size_check(80), 0);
	EXPECT_EQ(clone3_size_check(88), 0);
	EXPECT_EQ(clone3_size_check(4096), 0);
	EXPECT_EQ(clone3_size_check(4097), -E2BIG);
}

TEST(Clone3, FieldRules)
{
	struct row {
		clone3_args a;
		unsigned long size;
		int result;
	} rows[] = {
		{ { .exit_signal = 17 }, 64, 0 },
		{ { .exit_signal = 65 }, 64, -EINVAL },
		{ { .flags = 1 }, 64, -EINVAL },
		{ { .flags = CL_DETACHED }, 64, -EINVAL },
		{ { .flags = CL_SHARE_SIGHAND | CL_CLEAR_SIGHAND }, 64, -EINVAL },
		{ { .flags = 1ULL << 40 }, 64, -EINVAL },
		{ { .flags = CL_THREAD, .exit_signal = 17 }, 64, -EINVAL },
		{ { .stack_size = 4096 }, 64, -EINVAL },
		{ { .stack = 0x1000 }, 64, -EINVAL },
		{ { .stack = 0x7ffffffff000ULL, .stack_size = 0x2000 }, 64, -EINVAL },
		{ { .set_tid = 0x1000 }, 80, -EINVAL },
		{ { .set_tid = 0x1000, .set_tid_size = 33 }, 80, -EINVAL },
		{ { .set_tid = 0x1000, .set_tid_size = 1 }, 80, 0 },
		{ { .flags = CL_INTO_CGROUP, .cgroup = 3 }, 80, -EINVAL },
		{ { .flags = CL_INTO_CGROUP, .cgroup = 0x80000000ULL }, 88, -EINVAL },
		{ { .flags = CL_INTO_CGROUP, .cgroup = 3 }, 88, 0 },
	};
	for (const row& r : rows) {
		clone_request req{};
		EXPECT_EQ(clone3_args_check(&r.a, r.size, &req), r.result) << r.a.flags << " " << r.size;
	}
	// The request's stack pointer is the top of the given stack.
	clone3_args a{ .exit_signal = 17, .stack = 0x10000, .stack_size = 0x4000 };
	clone_request req{};
	ASSERT_EQ(clone3_args_check(&a, 64, &req), 0);
	EXPECT_EQ(req.stack, 0x14000u);
	EXPECT_EQ(req.exit_notify_signal, 17);
}

} // namespace
} // namespace tarvo
