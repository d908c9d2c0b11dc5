#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_undef.h"

#include "file_fixture.h"

#include <tarvo/errno.h>
#include <tarvo/fdtable.h>
#include <tarvo/file.h>
#include <tarvo/open.h>

using namespace tarvo;
using namespace fs_files_test;

namespace {

class FdTable : public ::testing::Test {
protected:
	void SetUp() override
	{
		reset();
		files = fresh_table();
	}
	void TearDown() override { reset(); }

	// Installs a new file at the lowest free descriptor.
	int open_one(unsigned int flags = 0)
	{
		int fd = get_unused_fd_flags(flags);
		if (fd >= 0)
			fd_install(static_cast<unsigned int>(fd), make_file());
		return fd;
	}

	unsigned int capacity() const { return files->tf_table->fdt_capacity; }

	task_files* files = nullptr;
};

TEST_F(FdTable, LowestFreeDescriptorIsReused)
{
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(open_one(), i);
	EXPECT_EQ(fd_dup(0), 3);
	EXPECT_EQ(close_fd(1), 0);
	EXPECT_EQ(fd_dup(0), 1);
	EXPECT_EQ(close_fd(7), -EBADF);
}

TEST_F(FdTable, GrowsPast64And1024KeepingEveryFile)
{
	set_nofile_limit(1 << 20);
	EXPECT_EQ(capacity(), 64u);
	for (int i = 0; i < 1100; i++) {
		ASSERT_EQ(open_one(), i);
		if (i == 64) {
			EXPECT_EQ(capacity(), 128u);
		}
	}
	EXPECT_EQ(capacity(), 2048u);
	for (unsigned int fd = 0; fd < 1100; fd++) {
		file* f = fget(fd);
		ASSERT_NE(f, nullptr) << fd;
		fput(f);
	}
	EXPECT_EQ(fget(1100), nullptr);
}

TEST_F(FdTable, NrOpenCapsCapacityToAMultipleOf64)
{
	sysctl_nr_open = 100;
	for (int i = 0; i < 64; i++)
		ASSERT_EQ(open_one(), i);
	// Capacity would be 128 but is capped at 100 rounded down to 64.
	EXPECT_EQ(open_one(), -EMFILE);
	file* extra = make_file();
	EXPECT_EQ(fd_replace(100, extra, 0), -EMFILE);
	EXPECT_EQ(capacity(), 64u);
	fput(extra);
}

TEST_F(FdTable, DescriptorLimitBoundsAllocationAndDup)
{
	set_nofile_limit(5);
	for (int i = 0; i < 5; i++)
		ASSERT_EQ(open_one(), i);
	EXPECT_EQ(open_one(), -EMFILE);
	EXPECT_EQ(fd_dup3(0, 5, 0), -EBADF);
	file* f = fget(0);
	EXPECT_EQ(fd_dup_from(5, f, 0), -EINVAL);
	fput(f);
	EXPECT_EQ(close_fd(2), 0);
	f = fget(0);
	EXPECT_EQ(fd_dup_from(1, f, O_CLOEXEC), 2);
	EXPECT_TRUE(fd_get_cloexec(2));
	fput(f);
}

struct dup_case {
	const char* what;
	unsigned int old_fd, new_fd, flags;
	bool use_dup2;
	int expect;
};

TEST_F(FdTable, DupOntoItselfAndBadFlags)
{
	ASSERT_EQ(open_one(), 0);
	const dup_case cases[] = {
		{"dup2 onto itself, open", 0, 0, 0, true, 0},
		{"dup2 onto itself, closed", 5, 5, 0, true, -EBADF},
		{"dup3 onto itself", 0, 0, 0, false, -EINVAL},
		{"dup3 flag other than O_CLOEXEC, old closed", 9, 1, 0x1, false, -EINVAL},
		{"dup3 old closed", 9, 1, 0, false, -EBADF},
		{"dup3 to 3 with O_CLOEXEC", 0, 3, O_CLOEXEC, false, 3},
	};
	for (const auto& c : cases) {
		int got = c.use_dup2 ? fd_dup2(c.old_fd, c.new_fd) : fd_dup3(c.old_fd, c.new_fd, c.flags);
		EXPECT_EQ(got, c.expect) << c.what;
	}
	EXPECT_TRUE(fd_get_cloexec(3));
}

TEST_F(FdTable, DupOntoAReservedDescriptorIsBusy)
{
	ASSERT_EQ(open_one(), 0);
	int reserved = get_unused_fd_flags(0);
	ASSERT_EQ(reserved, 1);
	EXPECT_EQ(fd_dup2(0, 1), -EBUSY);
	put_unused_fd(1);
	EXPECT_EQ(fd_dup2(0, 1), 1);
}

TEST_F(FdTable, DupReplacesAndClosesTheOldFile)
{
	ASSERT_EQ(open_one(), 0);
	ASSERT_EQ(open_one(), 1);
	file* second = fget(1);
	fput(second);
	EXPECT_EQ(fd_dup2(0, 1), 1);
	ASSERT_EQ(released().size(), 1u);
	EXPECT_EQ(released()[0], second);
	EXPECT_EQ(flush_count(), 1);
}

TEST_F(FdTable, CloseNeverReturnsARestartCode)
{
	const struct {
		int flush;
		int expect;
	} cases[] = {{-512, -EINTR}, {-513, -EINTR}, {-514, -EINTR}, {-516, -EINTR}, {-EIO, -EIO}, {0, 0}};
	for (const auto& c : cases) {
		ASSERT_EQ(open_one(), 0);
		size_t before = released().size();
		set_flush_result(c.flush);
		EXPECT_EQ(close_fd(0), c.expect) << c.flush;
		EXPECT_EQ(released().size(), before + 1) << "closed anyway";
	}
}

TEST_F(FdTable, CloseRangeClosesOrMarks)
{
	for (int i = 0; i < 10; i++)
		ASSERT_EQ(open_one(), i);
	EXPECT_EQ(tarvo::close_range(5, 4, 0), -EINVAL);
	EXPECT_EQ(tarvo::close_range(0, 1, 0x1), -EINVAL);
	EXPECT_EQ(tarvo::close_range(6, ~0u, CLOSE_RANGE_CLOEXEC), 0);
	for (unsigned int fd = 0; fd < 10; fd++)
		EXPECT_EQ(fd_get_cloexec(fd), fd >= 6) << fd;
	EXPECT_EQ(tarvo::close_range(3, ~0u, 0), 0);
	EXPECT_EQ(released().size(), 7u);
	for (unsigned int fd = 0; fd < 3; fd++) {
		file* f = fget(fd);
		EXPECT_NE(f, nullptr);
		fput(f);
	}
	EXPECT_EQ(open_one(), 3);
}

TEST_F(FdTable, CloseOnExecClosesOnlyMarkedDescriptors)
{
	ASSERT_EQ(open_one(), 0);
	ASSERT_EQ(open_one(O_CLOEXEC), 1);
	ASSERT_EQ(open_one(), 2);
	ASSERT_EQ(open_one(O_CLOEXEC), 3);
	fd_set_cloexec(2, true);
	fd_set_cloexec(3, false);
	files_close_on_exec(files);
	EXPECT_EQ(released().size(), 2u);
	for (unsigned int fd : {0u, 3u}) {
		file* f = fget(fd);
		EXPECT_NE(f, nullptr) << fd;
		fput(f);
	}
	EXPECT_EQ(open_one(), 1);
}

TEST_F(FdTable, CopyLeavesReservationsOutAndTakesReferences)
{
	ASSERT_EQ(open_one(), 0);
	int reserved = get_unused_fd_flags(0);
	ASSERT_EQ(reserved, 1);
	ASSERT_EQ(open_one(), 2);
	file* f0 = fget(0);
	long before = atomic_read(&f0->f_count);

	task_files* copy = files_dup(files, nullptr);
	ASSERT_FALSE(IS_ERR(copy));
	EXPECT_EQ(atomic_read(&f0->f_count), before + 1);
	task_files* mine = current_files_replace(copy);
	EXPECT_EQ(get_unused_fd_flags(0), 1) << "the reservation is not inherited";
	put_unused_fd(1);
	files_put(current_files_replace(mine));
	EXPECT_EQ(atomic_read(&f0->f_count), before);
	fput(f0);
	put_unused_fd(1);
}

TEST_F(FdTable, CloseRangeUnshareCopiesWithoutTheRange)
{
	for (int i = 0; i < 70; i++)
		ASSERT_EQ(open_one(), i);
	atomic_inc(&files->tf_users); // another task shares the table
	EXPECT_EQ(tarvo::close_range(2, ~0u, CLOSE_RANGE_UNSHARE), 0);
	task_files* now = current_files();
	EXPECT_NE(now, files);
	EXPECT_EQ(now->tf_table->fdt_capacity, 64u) << "trailing descriptors left out of the copy";
	for (unsigned int fd = 0; fd < 70; fd++) {
		file* f = fget(fd);
		EXPECT_EQ(f != nullptr, fd < 2) << fd;
		if (f)
			fput(f);
	}
	// The other user still sees all 70.
	for (unsigned int fd = 0; fd < 70; fd++) {
		file* f = files_lookup_ref(files, fd, 0);
		EXPECT_NE(f, nullptr) << fd;
		if (f)
			fput(f);
	}
	files_put(files);
}

TEST_F(FdTable, LookupsDuringGrowthAlwaysFindTheFile)
{
	set_nofile_limit(1 << 20);
	ASSERT_EQ(open_one(), 0);
	file* first = fget(0);
	fput(first);
	atomic_inc(&files->tf_users); // shared: lookups take references
	std::atomic<bool> stop{false};
	std::atomic<long> misses{0}, lookups{0};
	task_files* table = files;
	std::vector<std::thread> readers;
	for (int t = 0; t < 3; t++)
		readers.emplace_back([&] {
			while (!stop.load()) {
				file* f = files_lookup_ref(table, 0, 0);
				if (f != first)
					misses++;
				if (f)
					fput(f);
				lookups++;
			}
		});
	// Growth starts once every reader is looking: on a loaded machine the
	// readers could otherwise first run after the table grew.
	while (lookups.load() < 3)
		std::this_thread::yield();
	for (int i = 1; i < 3000; i++)
		ASSERT_EQ(open_one(), i);
	stop = true;
	for (auto& t : readers)
		t.join();
	EXPECT_EQ(misses.load(), 0);
	EXPECT_GT(lookups.load(), 0);
	EXPECT_EQ(capacity(), 4096u);
	atomic_dec(&files->tf_users);
}

} // namespace
