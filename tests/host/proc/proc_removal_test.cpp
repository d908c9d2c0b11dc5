// Removal of an entry while callers are inside its routines: removal waits
// for them, later calls get the removal answers instead of reaching the
// publisher, and each open file's release runs exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <tarvo/errno.h>
#include <tarvo/poll.h>

#include "proc_fixture.h"

using namespace tarvo;
using proc_test::open_file;
using proc_test::ProcTree;

namespace {

std::atomic<bool> reader_inside, let_reader_go;
std::atomic<int> reads, releases, ioctls;

ssize_t blocking_read(file*, char*, size_t count, s64*)
{
	reads++;
	reader_inside = true;
	while (!let_reader_go)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	return ssize_t(count);
}

int counting_release(inode*, file*)
{
	releases++;
	return 0;
}

long counting_ioctl(file*, unsigned int, unsigned long)
{
	ioctls++;
	return 0;
}

const proc_entry_ops publisher = {
	.read = blocking_read,
	.llseek = [](file*, s64 offset, int) -> s64 { return offset; },
	.release = counting_release,
	.poll = [](file*, poll_wait_table*) -> unsigned int { return POLLIN; },
	.ioctl = counting_ioctl,
};

struct ProcRemoval : ProcTree {
	void SetUp() override
	{
		ProcTree::SetUp();
		reader_inside = false;
		let_reader_go = false;
		reads = releases = ioctls = 0;
		e = proc_create("busy", 0644, nullptr, &publisher);
		ASSERT_NE(e, nullptr);
		proc_entry_get(e); // as an inode would hold it
	}
	void TearDown() override
	{
		(void)remove_proc_subtree("busy", nullptr); // when a test left it
		proc_entry_put(e);
	}

	proc_dir_entry* e = nullptr;
};

} // namespace

TEST_F(ProcRemoval, RemovalWaitsForTheReaderInsideAndLaterCallsFail)
{
	open_file a, b;
	ASSERT_EQ(a.open(e), 0);
	ASSERT_EQ(b.open(e), 0);
	char buf[8];
	s64 pos = 0;
	std::thread reader([&] { EXPECT_EQ(a.fops->read(&a.f, buf, sizeof(buf), &pos), 8); });
	while (!reader_inside)
		std::this_thread::yield();

	std::atomic<bool> removed{false};
	std::thread remover([&] {
		remove_proc_entry("busy", nullptr);
		removed = true;
	});
	// Removal has begun once the count went negative; it must still wait.
	while (atomic_read(&e->use_count) >= 0)
		std::this_thread::yield();
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_FALSE(removed);

	// Calls that start now never reach the publisher.
	EXPECT_EQ(b.fops->read(&b.f, buf, sizeof(buf), &pos), -EIO);
	EXPECT_EQ(b.fops->poll(&b.f, nullptr), 0x145u);
	EXPECT_EQ(b.fops->unlocked_ioctl(&b.f, 1, 0), -ENOTTY);
	EXPECT_EQ(b.fops->llseek(&b.f, 5, 0), -EINVAL);
	EXPECT_EQ(b.fops->write(&b.f, buf, 1, &pos), -EIO);
	open_file late;
	EXPECT_EQ(late.open(e), -ENOENT);
	EXPECT_EQ(reads.load(), 1);
	EXPECT_EQ(ioctls.load(), 0);

	let_reader_go = true;
	reader.join();
	remover.join();
	EXPECT_TRUE(removed);
	// Both open files were released by the removal, once each; closing
	// them afterwards calls nothing more.
	EXPECT_EQ(releases.load(), 2);
	EXPECT_EQ(a.close(), 0);
	EXPECT_EQ(b.close(), 0);
	EXPECT_EQ(releases.load(), 2);
}

TEST_F(ProcRemoval, CloseBeforeRemovalReleasesOnce)
{
	open_file a;
	ASSERT_EQ(a.open(e), 0);
	EXPECT_EQ(a.fops->unlocked_ioctl(&a.f, 1, 0), 0);
	EXPECT_EQ(a.fops->poll(&a.f, nullptr), POLLIN);
	EXPECT_EQ(a.close(), 0);
	EXPECT_EQ(releases.load(), 1);
	remove_proc_entry("busy", nullptr);
	EXPECT_EQ(releases.load(), 1);
}

TEST_F(ProcRemoval, CloseAndRemovalRacingReleaseOnce)
{
	for (int round = 0; round < 200; round++) {
		proc_dir_entry* r = proc_create("race", 0644, nullptr, &publisher);
		ASSERT_NE(r, nullptr);
		proc_entry_get(r);
		open_file a;
		ASSERT_EQ(a.open(r), 0);
		releases = 0;
		std::thread closer([&] { (void)a.close(); });
		remove_proc_entry("race", nullptr);
		closer.join();
		EXPECT_EQ(releases.load(), 1) << "round " << round;
		proc_entry_put(r);
	}
}

TEST_F(ProcRemoval, FilesWithoutASeekRoutineCannotSeek)
{
	static const proc_entry_ops no_seek = {.read = blocking_read};
	proc_dir_entry* r = proc_create("noseek", 0444, nullptr, &no_seek);
	ASSERT_NE(r, nullptr);
	open_file a;
	ASSERT_EQ(a.open(r), 0);
	EXPECT_FALSE(a.f.f_open_mode & FM_SEEK);
	EXPECT_EQ(a.fops->llseek(&a.f, 0, 0), -EINVAL);
	EXPECT_EQ(a.close(), 0);
	remove_proc_entry("noseek", nullptr);
}

namespace {

std::string written;

int keep_write(file*, char* buf, size_t count)
{
	written.assign(buf, count);
	return buf[count] == '\0' ? 0 : -EFAULT;
}

} // namespace

TEST_F(ProcTree, WholeWritesGoToTheHandler)
{
	proc_dir_entry* r = proc_create_single_data("sink", 0644, nullptr, nullptr, nullptr);
	ASSERT_NE(r, nullptr);
	open_file a;
	a.pi.entry = r;
	a.f.f_node = &a.pi.vfs_inode;
	std::string big(4096, 'w');
	s64 pos = 0;
	EXPECT_EQ(proc_whole_write(&a.f, big.data(), 1, &pos), -EACCES); // no handler yet
	proc_set_write_handler(r, keep_write);
	EXPECT_EQ(proc_whole_write(&a.f, big.data(), 4096, &pos), -EINVAL);
	EXPECT_EQ(proc_whole_write(&a.f, big.data(), 0, &pos), -EINVAL);
	EXPECT_EQ(proc_whole_write(&a.f, big.data(), 4095, &pos), 4095);
	EXPECT_EQ(written.size(), 4095u);
	remove_proc_entry("sink", nullptr);
}
