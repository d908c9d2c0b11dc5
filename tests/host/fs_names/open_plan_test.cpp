// Open-flag validation: which requests are refused with what, and the
// plan built from the accepted ones.
#include <gtest/gtest.h>

#include <tarvo/errno.h>
#include <tarvo/namei.h>
#include <tarvo/open.h>

using namespace tarvo;

namespace {

struct refusal_case {
	const char* what;
	u64 flags, mode, resolve;
	int error;
};

TEST(OpenPlan, RefusalsInCheckOrder)
{
	const refusal_case cases[] = {
		{"unknown flag bit", 0x4, 0, 0, -EINVAL},
		{"bit above the valid set", 0x800000, 0, 0, -EINVAL},
		{"resolve above 0x3f", 0, 0, 0x40, -EINVAL},
		{"beneath and in-root together", 0, 0, 0x18, -EINVAL},
		{"mode above 0xfff on create", O_CREAT, 0x1000, 0, -EINVAL},
		{"directory with create", O_DIRECTORY | O_CREAT, 0644, 0, -EINVAL},
		{"tmpfile without directory", OPEN_TMPFILE_BIT | O_RDWR, 0600, 0, -EINVAL},
		{"tmpfile read-only", OPEN_TMPFILE_BIT | O_DIRECTORY, 0600, 0, -EINVAL},
		{"mode without create", O_RDONLY, 0644, 0, -EINVAL},
		{"path-only with truncate", OPEN_PATH | O_TRUNC, 0, 0, -EINVAL},
		{"cached with create", O_CREAT, 0644, RESOLVE_CACHED, -EAGAIN},
		{"cached with truncate", O_TRUNC | O_WRONLY, 0, RESOLVE_CACHED, -EAGAIN},
		{"cached with tmpfile", OPEN_TMPFILE_BIT | O_DIRECTORY | O_RDWR, 0600, RESOLVE_CACHED, -EAGAIN},
	};
	for (const refusal_case& c : cases) {
		open_request req = {c.flags, c.mode, c.resolve};
		open_plan plan;
		EXPECT_EQ(open_plan_build(&req, &plan), c.error) << c.what;
	}
}

struct plan_case {
	const char* what;
	u64 flags, mode, resolve;
	s32 op_flags;
	u16 op_mode;
	s32 op_access;
	s32 op_intent;
	s32 op_lookup;
};

TEST(OpenPlan, AcceptedRequests)
{
	const plan_case cases[] = {
		{"read-only", O_RDONLY, 0, 0, 0, 0, MAY_READ, LK_OPEN, LK_FOLLOW},
		{"write-only", O_WRONLY, 0, 0, O_WRONLY, 0, MAY_WRITE, LK_OPEN, LK_FOLLOW},
		{"access mode 3 checks read and write", 3, 0, 0, 3, 0, MAY_READ | MAY_WRITE, LK_OPEN, LK_FOLLOW},
		{"create", O_CREAT | O_WRONLY, 0644, 0, O_CREAT | O_WRONLY, 0100644, MAY_WRITE, LK_OPEN | LK_CREATE,
		 LK_FOLLOW},
		{"exclusive create does not follow", O_CREAT | O_EXCL | O_RDWR, 0600, 0, O_CREAT | O_EXCL | O_RDWR, 0100600,
		 MAY_READ | MAY_WRITE, LK_OPEN | LK_CREATE | LK_EXCL, 0},
		{"truncate adds write", O_TRUNC, 0, 0, O_TRUNC, 0, MAY_READ | MAY_WRITE, LK_OPEN, LK_FOLLOW},
		{"append adds append", O_APPEND | O_WRONLY, 0, 0, O_APPEND | O_WRONLY, 0, MAY_WRITE | MAY_APPEND, LK_OPEN,
		 LK_FOLLOW},
		{"directory, no follow", O_DIRECTORY | O_NOFOLLOW, 0, 0, O_DIRECTORY | O_NOFOLLOW, 0, MAY_READ, LK_OPEN,
		 LK_DIRECTORY},
		{"close-on-exec and no-notify leave the flags", O_CLOEXEC | OPEN_NONOTIFY, 0, 0, 0, 0, MAY_READ, LK_OPEN,
		 LK_FOLLOW},
		{"sync adds data sync", OPEN_SYNC_BIT | O_WRONLY, 0, 0, O_SYNC | O_WRONLY, 0, MAY_WRITE, LK_OPEN, LK_FOLLOW},
		{"path-only", OPEN_PATH, 0, 0, OPEN_PATH, 0, 0, 0, LK_FOLLOW},
		{"tmpfile", OPEN_TMPFILE_BIT | O_DIRECTORY | O_RDWR, 0600, 0, OPEN_TMPFILE_BIT | O_DIRECTORY | O_RDWR, 0100600,
		 MAY_READ | MAY_WRITE, LK_OPEN, LK_DIRECTORY | LK_FOLLOW},
		{"resolve bits map one for one", O_RDONLY, 0, 0x3f & ~RESOLVE_IN_ROOT, 0, 0, MAY_READ, LK_OPEN,
		 LK_FOLLOW | LK_NO_XDEV | LK_NO_MAGICLINKS | LK_NO_SYMLINKS | LK_BENEATH | LK_CACHED},
		{"in-root", O_RDONLY, 0, RESOLVE_IN_ROOT, 0, 0, MAY_READ, LK_OPEN, LK_FOLLOW | LK_IN_ROOT},
	};
	for (const plan_case& c : cases) {
		open_request req = {c.flags, c.mode, c.resolve};
		open_plan plan;
		ASSERT_EQ(open_plan_build(&req, &plan), 0) << c.what;
		EXPECT_EQ(plan.op_flags, c.op_flags) << c.what;
		EXPECT_EQ(plan.op_mode, c.op_mode) << c.what;
		EXPECT_EQ(plan.op_access, c.op_access) << c.what;
		EXPECT_EQ(plan.op_intent, c.op_intent) << c.what;
		EXPECT_EQ(plan.op_lookup, c.op_lookup) << c.what;
	}
}

TEST(OpenPlan, OldCallsDropUnknownBitsOpenat2RefusesThem)
{
	// open keeps only the valid set, so an unknown bit is dropped...
	open_request req = open_request_from_flags(O_RDONLY | 0x4, 0);
	open_plan plan;
	EXPECT_EQ(req.flags, O_RDONLY);
	EXPECT_EQ(open_plan_build(&req, &plan), 0);
	// ... and a path-only open keeps only the path-only set, so O_TRUNC
	// is dropped rather than refused.
	req = open_request_from_flags(OPEN_PATH | O_TRUNC | O_RDWR, 0644);
	EXPECT_EQ(req.flags, OPEN_PATH);
	EXPECT_EQ(req.mode, 0u);
	EXPECT_EQ(open_plan_build(&req, &plan), 0);
	// The mode is kept only for creating opens.
	EXPECT_EQ(open_request_from_flags(O_RDONLY, 0644).mode, 0u);
	EXPECT_EQ(open_request_from_flags(O_CREAT, 0107777).mode, 07777u);
	// creat() is open with 0x8241.
	EXPECT_EQ(O_CREAT | O_WRONLY | O_TRUNC | OPEN_LARGEFILE, 0x8241u);
}

} // namespace
