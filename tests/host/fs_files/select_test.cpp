#include <vector>

#include "host_undef.h"

#include "file_fixture.h"

#include <tarvo/errno.h>
#include <tarvo/fdtable.h>
#include <tarvo/file.h>
#include <tarvo/hrtimer.h>
#include <tarvo/poll.h>

#include "../../../fs/select_internal.h"

using namespace tarvo;
using namespace fs_files_test;

namespace tarvo {

// Zero time-outs never sleep; a timed wait here ends at once.
int schedule_hrtimeout_range(const ktime_t*, u64, hrtimer_mode) { return 0; }

} // namespace tarvo

namespace {

// Ready for reading only when `readable` is set.
bool readable;
unsigned int pipe_like_poll(file*, poll_wait_table*) { return readable ? POLLIN | POLLRDNORM : POLLOUT; }
const file_operations pipe_like_ops = {.poll = pipe_like_poll};

class SelectPoll : public ::testing::Test {
protected:
	void SetUp() override
	{
		reset();
		set_nofile_limit(1 << 20);
		fresh_table();
		ASSERT_EQ(poll_deadline_set(&now, 0, 0), 0);
	}
	void TearDown() override { reset(); }

	// Installs files up to descriptor `last`; the file at `special` polls
	// like a pipe's read end.
	void open_up_to(unsigned int last, unsigned int special)
	{
		for (unsigned int fd = 0; fd <= last; fd++) {
			ASSERT_EQ(get_unused_fd_flags(0), static_cast<int>(fd));
			file* f = make_file();
			if (fd == special)
				f->f_op = &pipe_like_ops;
			fd_install(fd, f);
		}
	}

	poll_deadline now{};
};

TEST_F(SelectPoll, SelectSetsAndErrors)
{
	open_up_to(2, 1);
	std::vector<unsigned long> in(1), out(1);
	readable = false;
	in[0] = 0x2; // descriptor 1
	out[0] = 0x2;
	EXPECT_EQ(select_core(2, in.data(), out.data(), nullptr, now), 1) << "writable only";
	EXPECT_EQ(in[0], 0u);
	EXPECT_EQ(out[0], 0x2u);
	readable = true;
	in[0] = 0x3;
	EXPECT_EQ(select_core(1000, in.data(), nullptr, nullptr, now), 2) << "n lowered to the table";
	EXPECT_EQ(in[0], 0x3u);
	in[0] = 0x10; // descriptor 4 is not open
	EXPECT_EQ(select_core(8, in.data(), nullptr, nullptr, now), -EBADF);
	EXPECT_EQ(select_core(-1, in.data(), nullptr, nullptr, now), -EINVAL);
}

TEST_F(SelectPoll, SelectBeyondTheStackSets)
{
	// 400 descriptors: the six sets no longer fit on the stack.
	open_up_to(399, 350);
	readable = false;
	std::vector<unsigned long> in(7), ex(7);
	in[350 / 64] = 1UL << (350 % 64);
	in[5] |= 1UL << 3; // descriptor 323: always ready
	EXPECT_EQ(select_core(400, in.data(), nullptr, ex.data(), now), 1);
	EXPECT_EQ(in[350 / 64], 1UL << 3) << "only 323 is readable";
	EXPECT_EQ(ex[5], 0u);
}

TEST_F(SelectPoll, PollRecordsTable)
{
	open_up_to(0, 0);
	readable = false;
	std::vector<poll_record> recs = {{0, POLLIN, 7}, {-1, POLLIN, 7}, {9, POLLIN, 7}};
	EXPECT_EQ(poll_core(recs.data(), 3, now), 1) << "only the closed descriptor counts";
	EXPECT_EQ(recs[0].revents, 0);
	EXPECT_EQ(recs[1].revents, 0) << "a negative descriptor";
	EXPECT_EQ(recs[2].revents, static_cast<s16>(POLLNVAL));
	readable = true;
	EXPECT_EQ(poll_core(recs.data(), 1, now), 1);
	EXPECT_EQ(recs[0].revents, static_cast<s16>(POLLIN));
	set_nofile_limit(2);
	EXPECT_EQ(poll_core(recs.data(), 3, now), -EINVAL) << "more records than the descriptor limit";
}

TEST_F(SelectPoll, PollManyRecordsAcrossBlocks)
{
	// 1100 records: 30 on the stack, then blocks of 510.
	open_up_to(0, 0);
	readable = true;
	std::vector<poll_record> recs(1100, poll_record{0, POLLIN, 0});
	recs[1099].fd = 5; // not open
	EXPECT_EQ(poll_core(recs.data(), 1100, now), 1100);
	EXPECT_EQ(recs[600].revents, static_cast<s16>(POLLIN));
	EXPECT_EQ(recs[1099].revents, static_cast<s16>(POLLNVAL));
}

TEST(PollDeadline, Validation)
{
	poll_deadline d{};
	EXPECT_EQ(poll_deadline_set(&d, -1, 0), -EINVAL);
	EXPECT_EQ(poll_deadline_set(&d, 0, 1000000000), -EINVAL);
	EXPECT_EQ(poll_deadline_set(&d, 0, 0), 0);
	EXPECT_TRUE(d.limited && d.zero);
	EXPECT_EQ(poll_deadline_set(&d, 9223372036LL, 0), 0);
	EXPECT_FALSE(d.limited) << "no practical end";
}

} // namespace
