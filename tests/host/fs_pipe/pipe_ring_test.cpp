// The pipe ring through the pipe's own read and write operations: which
// slots small, page-sized and packet writes take, what a read consumes,
// the spare page, copies that fault part-way, resizing across the wrap,
// and the poll and FIONREAD views of the ring.
#include <cstring>
#include <string>
#include <vector>

#include "../fs_files/host_undef.h"

#include <tarvo/errno.h>
#include <tarvo/fs/file.h>
#include <tarvo/open.h>
#include <tarvo/pipe_fs_i.h>
#include <tarvo/poll.h>
#include <tarvo/rcupdate.h>
#include <tarvo/uio.h>
#include <asm/uaccess.h> // the fault range of the user-memory model

#include "mm_node.h"
#include "seams.h"

using namespace tarvo;

namespace {

constexpr size_t PAGE = 4096;
constexpr unsigned int FIONREAD_CMD = 0x541b;

class PipeRing : public ::testing::Test {
protected:
	void SetUp() override
	{
		mm_test::node_build(mm_test::default_node());
		pipe_host::sigpipes = 0;
		pipe_host::privileged = false;
		pipe_ = pipe_info_alloc();
		ASSERT_NE(pipe_, nullptr);
		reader_ = make_file(FM_READ, O_NONBLOCK);
		writer_ = make_file(FM_WRITE, O_NONBLOCK);
	}

	void TearDown() override
	{
		filemap_host::fault_start = filemap_host::fault_end = nullptr;
		pipe_info_free(pipe_);
		rcu_barrier();
		EXPECT_EQ(mm_test::check_free_lists(), "");
		mm_test::node_teardown();
	}

	file make_file(u32 mode, u32 flags)
	{
		file f{};
		f.f_op = &pipe_file_ops;
		f.f_private = pipe_;
		f.f_open_mode = mode;
		f.f_open_flags = flags;
		return f;
	}

	long write(const std::string& data, file* f = nullptr)
	{
		io_segment seg;
		iov_iter it;
		iov_iter_kbuf(&it, ITER_SOURCE, &seg, const_cast<char*>(data.data()), data.size());
		kiocb kio{};
		kio.ki_file = f ? f : &writer_;
		return pipe_file_ops.write_iter(&kio, &it);
	}

	// Reads up to len bytes; the bytes, or "<error>" for a negative result.
	std::string read(size_t len)
	{
		std::string out(len, '\0');
		io_segment seg;
		iov_iter it;
		iov_iter_kbuf(&it, ITER_DEST, &seg, out.data(), len);
		kiocb kio{};
		kio.ki_file = &reader_;
		last_read_ = pipe_file_ops.read_iter(&kio, &it);
		out.resize(last_read_ < 0 ? 0 : static_cast<size_t>(last_read_));
		return out;
	}

	// One letter per page read: the page's fill byte, or '?' when mixed.
	std::string read_pages(size_t max_pages)
	{
		std::string data = read(max_pages * PAGE), pages;
		for (size_t at = 0; at < data.size(); at += PAGE) {
			std::string page = data.substr(at, PAGE);
			bool uniform = page.size() == PAGE && page.find_first_not_of(page[0]) == std::string::npos;
			pages += uniform ? page[0] : '?';
		}
		return pages;
	}

	u32 occupancy() const { return pipe_occupancy(pipe_->head, pipe_->tail); }
	u32 slot_len(u32 i) const { return pipe_slot(pipe_, pipe_->tail + i)->len; }

	int fionread()
	{
		int n = -1;
		EXPECT_EQ(pipe_file_ops.unlocked_ioctl(&reader_, FIONREAD_CMD, reinterpret_cast<unsigned long>(&n)), 0);
		return n;
	}

	long set_size(unsigned int bytes) { return pipe_size_fcntl(&writer_, 1031, bytes); }

	pipe_info* pipe_ = nullptr;
	file reader_{}, writer_{};
	long last_read_ = 0;
};

TEST_F(PipeRing, SmallWritesMergeIntoTheNewestBuffer)
{
	EXPECT_EQ(write("a"), 1);
	EXPECT_EQ(write("b"), 1);
	EXPECT_EQ(write(std::string(PAGE - 2, 'c')), long(PAGE - 2));
	EXPECT_EQ(occupancy(), 1u) << "all three writes fit one page";
	EXPECT_EQ(write("d"), 1);
	EXPECT_EQ(occupancy(), 2u) << "a full buffer takes no more";
	EXPECT_EQ(fionread(), int(PAGE + 1));
	std::string got = read(PAGE + 1);
	EXPECT_EQ(got.substr(0, 2), "ab");
	EXPECT_EQ(got.back(), 'd');
	EXPECT_EQ(occupancy(), 0u);
}

TEST_F(PipeRing, WriteSizesAndTheSlotsTheyTake)
{
	// A write's remainder (length mod 4096) may merge; whole pages never do.
	const struct {
		std::vector<size_t> writes;
		std::vector<u32> lens;
	} cases[] = {
		{{PAGE + 1}, {PAGE, 1}},
		{{PAGE + 1, PAGE - 1}, {PAGE, PAGE}},
		{{1, PAGE}, {1, PAGE}},
		{{100, 2 * PAGE + 50}, {150, PAGE, PAGE}},
		{{3000, 2000}, {3000, 2000}},
	};
	for (const auto& c : cases) {
		for (size_t n : c.writes)
			EXPECT_EQ(write(std::string(n, 'x')), long(n));
		ASSERT_EQ(occupancy(), c.lens.size());
		for (u32 i = 0; i < c.lens.size(); i++)
			EXPECT_EQ(slot_len(i), c.lens[i]) << "slot " << i << " of case " << &c - cases;
		read(16 * PAGE);
		EXPECT_EQ(occupancy(), 0u);
	}
}

TEST_F(PipeRing, PacketsAreReadOneAtATimeAndShortReadsDropTheRest)
{
	writer_.f_open_flags |= OPEN_DIRECT;
	EXPECT_EQ(write("12345"), 5);
	EXPECT_EQ(write("678"), 3);
	EXPECT_EQ(write(std::string(PAGE + 10, 'p')), long(PAGE + 10));
	EXPECT_EQ(occupancy(), 4u) << "one packet per write and per page";
	EXPECT_EQ(read(100), "12345");
	EXPECT_EQ(read(1), "6") << "the other two bytes are dropped";
	EXPECT_EQ(read(2 * PAGE).size(), PAGE);
	EXPECT_EQ(read(2 * PAGE).size(), 10u);
	EXPECT_EQ(read(1), "");
	EXPECT_EQ(last_read_, -EAGAIN);
}

TEST_F(PipeRing, WholeBuffersRefuseShortReads)
{
	EXPECT_EQ(write("abcdef"), 6);
	pipe_slot(pipe_, pipe_->tail)->flags |= PIPE_BUF_FLAG_WHOLE;
	EXPECT_EQ(read(3), "");
	EXPECT_EQ(last_read_, -ENOBUFS);
	EXPECT_EQ(read(6), "abcdef");
}

TEST_F(PipeRing, AnEmptiedPageIsKeptForTheNextWrite)
{
	EXPECT_EQ(write("x"), 1);
	page* first = pipe_slot(pipe_, pipe_->tail)->pg;
	EXPECT_EQ(read(1), "x");
	EXPECT_EQ(pipe_->spare_page, first);
	EXPECT_EQ(write("y"), 1);
	EXPECT_EQ(pipe_slot(pipe_, pipe_->tail)->pg, first);
	EXPECT_EQ(pipe_->spare_page, nullptr);
}

TEST_F(PipeRing, FullRingsEmptyRingsAndNoReaders)
{
	EXPECT_EQ(set_size(2 * PAGE), long(2 * PAGE));
	EXPECT_EQ(write(std::string(3 * PAGE, 'f')), long(2 * PAGE)) << "a partial write returns its count";
	EXPECT_EQ(write("g"), -EAGAIN);
	read(4 * PAGE);
	EXPECT_EQ(read(1), "");
	EXPECT_EQ(last_read_, -EAGAIN) << "writers remain: no end of file";
	pipe_->writers = 0;
	EXPECT_EQ(read(1), "");
	EXPECT_EQ(last_read_, 0) << "no writers and empty: end of file";
	pipe_->writers = 1;
	pipe_->readers = 0;
	EXPECT_EQ(write("h"), -EPIPE);
	EXPECT_EQ(pipe_host::sigpipes, 1);
	pipe_->readers = 1;
}

TEST_F(PipeRing, CopiesThatFaultKeepWhatLanded)
{
	std::vector<char> user(2 * PAGE, 'u');
	auto user_write = [&](size_t len) {
		iov_iter it;
		EXPECT_EQ(import_ubuf(ITER_SOURCE, user.data(), len, &it), 0);
		kiocb kio{};
		kio.ki_file = &writer_;
		return pipe_file_ops.write_iter(&kio, &it);
	};
	filemap_host::fault_start = user.data();
	filemap_host::fault_end = user.data() + 1;
	EXPECT_EQ(user_write(10), -EFAULT);
	EXPECT_EQ(occupancy(), 0u) << "a slot with nothing copied is taken back";
	filemap_host::fault_start = user.data() + PAGE + 100;
	filemap_host::fault_end = user.data() + PAGE + 101;
	EXPECT_EQ(user_write(2 * PAGE), long(PAGE + 100));
	EXPECT_EQ(fionread(), int(PAGE + 100));
	filemap_host::fault_start = user.data() + 5;
	filemap_host::fault_end = user.data() + 6;
	EXPECT_EQ(user_write(10), -EFAULT) << "a faulting merge copies nothing it reports";
}

TEST_F(PipeRing, ResizingKeepsTheOrderAcrossTheWrap)
{
	// Ring of `from` slots: fill, drain some, refill so that it wraps, then
	// resize to `to` slots.
	const struct {
		unsigned int from, fill, drain, refill, to;
		long result;
	} cases[] = {
		{4, 4, 2, 2, 8, 8 * PAGE}, {4, 4, 3, 3, 4, 4 * PAGE}, {4, 4, 2, 2, 2, -EBUSY},
		{8, 5, 4, 6, 16, 16 * PAGE}, {4, 1, 0, 0, 1, PAGE}, {2, 0, 0, 0, 1, PAGE},
	};
	for (const auto& c : cases) {
		pipe_host::privileged = true;
		ASSERT_EQ(set_size(c.from * PAGE), long(c.from * PAGE));
		char next = 'a';
		std::string expect;
		for (unsigned int i = 0; i < c.fill; i++, next++) {
			EXPECT_EQ(write(std::string(PAGE, next)), long(PAGE));
			expect += next;
		}
		EXPECT_EQ(read_pages(c.drain), expect.substr(0, c.drain));
		expect.erase(0, c.drain);
		for (unsigned int i = 0; i < c.refill; i++, next++) {
			EXPECT_EQ(write(std::string(PAGE, next)), long(PAGE));
			expect += next;
		}
		EXPECT_EQ(set_size(c.to * PAGE), c.result) << "case " << &c - cases;
		if (c.result > 0) {
			EXPECT_EQ(pipe_->slot_count, c.to);
		}
		EXPECT_EQ(read_pages(32), expect) << "case " << &c - cases;
	}
}

TEST_F(PipeRing, SizeRequestsAndTheirLimits)
{
	EXPECT_EQ(pipe_size_fcntl(&writer_, 1032, 0), long(16 * PAGE));
	EXPECT_EQ(set_size(0x80000001u), -EINVAL);
	unsigned int max = pipe_max_size;
	pipe_max_size = 4 * PAGE;
	EXPECT_EQ(set_size(2 * PAGE), long(2 * PAGE)) << "shrinking is not limited";
	EXPECT_EQ(set_size(8 * PAGE), -EPERM) << "unprivileged growth past pipe-max-size";
	EXPECT_EQ(set_size(4 * PAGE), long(4 * PAGE)) << "growth up to it";
	pipe_host::privileged = true;
	EXPECT_EQ(set_size(8 * PAGE), long(8 * PAGE));
	pipe_max_size = max;
	file other{};
	EXPECT_EQ(pipe_size_fcntl(&other, 1032, 0), -EBADF) << "not a pipe";
	EXPECT_EQ(pipe_size_fcntl(&writer_, 1033, 0), -EINVAL);
}

TEST_F(PipeRing, PollMasks)
{
	auto poll = [&](file* f) { return pipe_file_ops.poll(f, nullptr); };
	EXPECT_EQ(poll(&reader_), 0u);
	EXPECT_EQ(poll(&writer_), POLLOUT | POLLWRNORM);
	EXPECT_TRUE(pipe_->polled);
	EXPECT_EQ(set_size(PAGE), long(PAGE));
	write(std::string(PAGE, 'z'));
	EXPECT_EQ(poll(&reader_), POLLIN | POLLRDNORM);
	EXPECT_EQ(poll(&writer_), 0u) << "full";
	pipe_->readers = 0;
	EXPECT_EQ(poll(&writer_), POLLERR);
	pipe_->readers = 1;
	pipe_->writers = 0;
	EXPECT_EQ(poll(&reader_), POLLIN | POLLRDNORM | POLLHUP);
	reader_.f_poll_mark = pipe_->writer_opens;
	EXPECT_EQ(poll(&reader_), POLLIN | POLLRDNORM) << "no writer came since this reader opened";
	pipe_->writers = 1;
	file both = make_file(FM_READ | FM_WRITE, 0);
	EXPECT_EQ(poll(&both), POLLIN | POLLRDNORM);
}

} // namespace
