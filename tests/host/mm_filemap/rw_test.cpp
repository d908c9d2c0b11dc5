// The buffered read and write paths and size changes, through the small
// in-memory file system of fs_fixture.cpp.
#include "fs_fixture.h"

#include <atomic>
#include <cstring>
#include <thread>

#include <tarvo/errno.h>

#include <asm/uaccess.h>

#include "tarvo_host.h"

using namespace tarvo;
using namespace filemap_test;

namespace {

class PageCacheRw : public cache_fixture {};

std::string pattern(size_t n, int seed)
{
	std::string s(n, '\0');
	for (size_t i = 0; i < n; i++)
		s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
	return s;
}

TEST_F(PageCacheRw, WritesAcrossPageBoundariesReadBack)
{
	struct row {
		long pos;
		size_t len;
	} rows[] = {{0, 1}, {4095, 2}, {100, 3 * 4096}, {8191, 4097}, {5 * 4096, 4096}, {0, 7 * 4096 + 5}};
	std::string model;
	int seed = 0;
	for (const row& r : rows) {
		std::string data = pattern(r.len, seed++);
		ASSERT_EQ(write_at(r.pos, data), static_cast<long>(r.len));
		if (model.size() < r.pos + r.len)
			model.resize(r.pos + r.len, '\0');
		model.replace(r.pos, r.len, data);
		EXPECT_EQ(file_size(), static_cast<long>(model.size()));
		EXPECT_EQ(read_at(0, model.size() + 100), model) << "after writing " << r.len << " at " << r.pos;
	}
	// Every written folio is up to date and dirty.
	folio* f = cached(1);
	ASSERT_NE(f, nullptr);
	EXPECT_TRUE(folio_test_uptodate(f));
	EXPECT_TRUE(folio_test_dirty(f));
	folio_put(f);
}

TEST_F(PageCacheRw, ReadsAtAndAcrossTheEndOfFile)
{
	ASSERT_EQ(write_at(0, pattern(5000, 1)), 5000);
	EXPECT_EQ(read_at(5000, 10), "");
	EXPECT_EQ(read_at(9000, 10), "");
	EXPECT_EQ(read_at(4990, 100), pattern(5000, 1).substr(4990));
}

TEST_F(PageCacheRw, ReadingAHoleCreatesZeroFolios)
{
	set_file_size(3 * 4096);
	EXPECT_EQ(read_at(0, 3 * 4096), std::string(3 * 4096, '\0'));
	EXPECT_EQ(cached_indices(), (std::vector<unsigned long>{0, 1, 2}));
}

// Past the end: the gap reads as zeros, in the written page and in the
// pages between.
TEST_F(PageCacheRw, AWritePastTheEndLeavesAHoleOfZeros)
{
	ASSERT_EQ(write_at(0, "head"), 4);
	ASSERT_EQ(write_at(2 * 4096 + 100, "tail"), 4);
	EXPECT_EQ(file_size(), 2 * 4096 + 104);
	std::string want = "head" + std::string(2 * 4096 + 96, '\0') + "tail";
	EXPECT_EQ(read_at(0, 3 * 4096), want);
	// A shrink into the first page and a write past the new end: what lay
	// beyond the cut does not come back.
	truncate_setsize_locked(2);
	ASSERT_EQ(write_at(4096 + 10, "x"), 1);
	EXPECT_EQ(read_at(0, 3 * 4096), "he" + std::string(4096 + 8, '\0') + "x");
}

// A write stops at the largest file size: 2 GiB - 1 without large-file
// support, else the super block's limit. At the limit: EFBIG.
TEST_F(PageCacheRw, WritesStopAtTheSizeLimit)
{
	const long small_limit = 0x7fffffff;
	EXPECT_EQ(write_at(small_limit - 3, "abcdef"), 3);
	EXPECT_EQ(file_size(), small_limit);
	EXPECT_EQ(read_at(small_limit - 3, 10), "abc");
	EXPECT_EQ(write_at(small_limit, "x"), -EFBIG);
	EXPECT_EQ(write_at(small_limit + 4096, "x"), -EFBIG);
	EXPECT_EQ(file_size(), small_limit);
	truncate_setsize_locked(0);

	const long limit = 3 * 4096 + 5;
	set_large_file_limit(limit);
	EXPECT_EQ(write_at(3 * 4096, "0123456789"), 5);
	EXPECT_EQ(write_at(limit, "x"), -EFBIG);
	EXPECT_EQ(file_size(), limit);
	EXPECT_EQ(read_at(3 * 4096, 100), "01234");
	EXPECT_EQ(read_at(limit, 10), "");
	// Large-file support lifts the 2 GiB limit.
	truncate_setsize_locked(0);
	set_large_file_limit(long{1} << 40);
	EXPECT_EQ(write_at(small_limit + 1, "big"), 3);
	EXPECT_EQ(file_size(), small_limit + 4);
}

TEST_F(PageCacheRw, AppendWritesAtTheEnd)
{
	ASSERT_EQ(write_at(0, "abc"), 3);
	io_segment seg;
	iov_iter it;
	std::string more = "defg";
	iov_iter_kbuf(&it, ITER_SOURCE, &seg, more.data(), more.size());
	kiocb iocb{};
	iocb.ki_file = filp();
	iocb.ki_offset = 0;
	iocb.ki_io_flags = IO_APPEND;
	EXPECT_EQ(generic_file_write_iter(&iocb, &it), 4);
	EXPECT_EQ(iocb.ki_offset, 7);
	EXPECT_EQ(read_at(0, 100), "abcdefg");
}

TEST_F(PageCacheRw, TruncateShrinksAndGrows)
{
	const std::string data = pattern(3 * 4096, 2);
	ASSERT_EQ(write_at(0, data), 3 * 4096);
	truncate_setsize(mapping()->owner_inode, 5000);
	EXPECT_EQ(file_size(), 5000);
	EXPECT_EQ(cached_indices(), (std::vector<unsigned long>{0, 1}));
	truncate_setsize(mapping()->owner_inode, 3 * 4096);
	// The bytes beyond the old end read as zeros, not as the old data.
	std::string expect = data.substr(0, 5000) + std::string(3 * 4096 - 5000, '\0');
	EXPECT_EQ(read_at(0, 3 * 4096), expect);
}

TEST_F(PageCacheRw, SeekDataAndHoleInTheCache)
{
	ASSERT_EQ(write_at(4096, pattern(4096, 3)), 4096);
	ASSERT_EQ(write_at(3 * 4096, pattern(4096, 3)), 4096);
	EXPECT_EQ(cache_seek_data_or_hole(mapping(), 0, 4 * 4096, 3), 4096);
	EXPECT_EQ(cache_seek_data_or_hole(mapping(), 4096, 4 * 4096, 4), 2 * 4096);
	EXPECT_EQ(cache_seek_data_or_hole(mapping(), 3 * 4096, 4 * 4096, 4), 4 * 4096) << "cached to the end";
	EXPECT_EQ(cache_seek_data_or_hole(mapping(), 4 * 4096, 6 * 4096, 3), -ENXIO);
	EXPECT_EQ(cache_seek_data_or_hole(mapping(), 5, 5, 3), -ENXIO);
}

TEST_F(PageCacheRw, AWritebackErrorIsReportedOncePerOpenFile)
{
	tarvo::file* other = clone_file();
	EXPECT_EQ(file_check_and_advance_wb_err(filp()), 0);
	__filemap_set_wb_err(mapping(), -EIO);
	mapping_set_flag(mapping(), as_flag::eio);
	EXPECT_EQ(file_check_and_advance_wb_err(filp()), -EIO);
	EXPECT_EQ(file_check_and_advance_wb_err(filp()), 0) << "seen by this file";
	EXPECT_EQ(file_check_and_advance_wb_err(other), -EIO) << "the other file sees it too";
	EXPECT_EQ(file_check_and_advance_wb_err(other), 0);
	EXPECT_FALSE(mapping_test_flag(mapping(), as_flag::eio));
	EXPECT_EQ(filemap_check_errors(mapping()), 0);
	mapping_set_flag(mapping(), as_flag::enospc);
	mapping_set_flag(mapping(), as_flag::eio);
	EXPECT_EQ(filemap_check_errors(mapping()), -EIO) << "EIO wins";
	EXPECT_EQ(filemap_check_errors(mapping()), 0) << "cleared by the first check";
	drop_clone(other);
}

// The waits that report errors: the whole-file write-and-wait checks the
// bits (EIO before ENOSPC, cleared); the keeping forms leave them; the
// per-file forms report a new error once per open file.
TEST_F(PageCacheRw, WaitsReportPendingErrors)
{
	mapping_set_flag(mapping(), as_flag::enospc);
	EXPECT_EQ(filemap_fdatawait_keep_errors(mapping()), -ENOSPC);
	mapping_set_flag(mapping(), as_flag::eio);
	EXPECT_EQ(filemap_fdatawait_range_keep_errors(mapping(), 0, 4096), -EIO);
	EXPECT_EQ(filemap_fdatawait_keep_errors(mapping()), -EIO) << "kept";
	EXPECT_EQ(filemap_write_and_wait_range(mapping(), 10, 5), 0) << "end before start: not checked";
	EXPECT_EQ(filemap_write_and_wait(mapping()), -EIO);
	EXPECT_EQ(filemap_fdatawait_keep_errors(mapping()), 0) << "both bits cleared";

	tarvo::file* other = clone_file();
	__filemap_set_wb_err(mapping(), -EIO);
	EXPECT_EQ(file_write_and_wait_range(filp(), 100, 99), 0) << "end before start";
	EXPECT_EQ(file_write_and_wait_range(filp(), 0, PAGECACHE_LAST_BYTE), -EIO);
	EXPECT_EQ(file_write_and_wait_range(filp(), 0, PAGECACHE_LAST_BYTE), 0) << "seen by this file";
	EXPECT_EQ(file_fdatawait_range(other, 0, 4096), -EIO);
	EXPECT_EQ(file_fdatawait_range(other, 0, 4096), 0);
	drop_clone(other);
}

TEST_F(PageCacheRw, AShortCopyAfterTheFaultInIsRetriedWithWhatItGot)
{
	// The source's pages can be touched where the fault-in looks (each
	// page's first byte) but bytes 100..199 fault, as if unmapped after it.
	alignas(4096) static char user[2 * 4096];
	std::memset(user, 'w', sizeof(user));
	filemap_host::fault_start = user + 100;
	filemap_host::fault_end = user + 200;
	iov_iter it;
	ASSERT_EQ(import_ubuf(ITER_SOURCE, user, sizeof(user), &it), 0);
	kiocb iocb{};
	iocb.ki_file = filp();
	EXPECT_EQ(generic_file_write_iter(&iocb, &it), 100) << "the bytes before the fault";
	EXPECT_EQ(file_size(), 100);
	EXPECT_EQ(it.remaining, sizeof(user) - 100);
	filemap_host::fault_start = filemap_host::fault_end = nullptr;

	// Nothing readable at all: -EFAULT.
	filemap_host::fault_start = user;
	filemap_host::fault_end = user + sizeof(user);
	ASSERT_EQ(import_ubuf(ITER_SOURCE, user, sizeof(user), &it), 0);
	kiocb again{};
	again.ki_file = filp();
	again.ki_offset = 100;
	EXPECT_EQ(generic_file_write_iter(&again, &it), -EFAULT);
	filemap_host::fault_start = filemap_host::fault_end = nullptr;
}

TEST_F(PageCacheRw, AReadIntoAFaultingUserBufferIsShort)
{
	ASSERT_EQ(write_at(0, pattern(3 * 4096, 4)), 3 * 4096);
	alignas(4096) static char user[3 * 4096];
	filemap_host::fault_start = user + 5000;
	filemap_host::fault_end = user + sizeof(user);
	iov_iter it;
	ASSERT_EQ(import_ubuf(ITER_DEST, user, sizeof(user), &it), 0);
	kiocb iocb{};
	iocb.ki_file = filp();
	EXPECT_EQ(generic_file_read_iter(&iocb, &it), 5000);
	EXPECT_EQ(iocb.ki_offset, 5000);
	EXPECT_EQ(std::string(user, 5000), pattern(3 * 4096, 4).substr(0, 5000));
	filemap_host::fault_start = filemap_host::fault_end = nullptr;
}

} // namespace

namespace {

// A "device" behind direct I/O: bytes at file positions.
std::string device;

ssize_t device_direct_io(kiocb* iocb, iov_iter* iter)
{
	const size_t n = iov_iter_count(iter);
	const size_t pos = static_cast<size_t>(iocb->ki_offset);
	if (iter->is_source) {
		if (device.size() < pos + n)
			device.resize(pos + n, '\0');
		return static_cast<ssize_t>(copy_from_iter(device.data() + pos, n, iter));
	}
	if (pos >= device.size())
		return 0;
	return static_cast<ssize_t>(copy_to_iter(device.data() + pos, std::min(n, device.size() - pos), iter));
}

class PageCacheDirect : public PageCacheRw {
protected:
	void SetUp() override
	{
		PageCacheRw::SetUp();
		ops_ = mem_ops;
		ops_.direct_IO = device_direct_io;
		mapping()->ops = &ops_;
		device.clear();
	}
	long direct_write(long pos, const std::string& data)
	{
		io_segment seg;
		iov_iter it;
		iov_iter_kbuf(&it, ITER_SOURCE, &seg, const_cast<char*>(data.data()), data.size());
		kiocb iocb{};
		iocb.ki_file = filp();
		iocb.ki_offset = pos;
		iocb.ki_io_flags = IO_DIRECT;
		return generic_file_write_iter(&iocb, &it);
	}
	address_space_ops ops_;
};

TEST_F(PageCacheDirect, ADirectWriteDropsCleanCachedPagesAndGoesToTheDevice)
{
	add_filled(0, 'c');
	add_filled(1, 'c');
	lru_add_drain_local();
	EXPECT_EQ(direct_write(100, std::string(5000, 'd')), 5000);
	EXPECT_TRUE(cached_indices().empty()) << "the written range left the cache";
	EXPECT_EQ(device.substr(100), std::string(5000, 'd'));
	EXPECT_EQ(file_size(), 2 * 4096) << "within the old size";
	EXPECT_EQ(direct_write(3 * 4096, "tail"), 4);
	EXPECT_EQ(file_size(), 3 * 4096 + 4) << "grown by a direct write past the end";
}

TEST_F(PageCacheDirect, ADirtyPageThatCannotBeDroppedTurnsTheWriteBuffered)
{
	ASSERT_EQ(write_at(0, std::string(4096, 'b')), 4096); // dirty, no launder
	EXPECT_EQ(direct_write(10, "direct"), 6);
	EXPECT_TRUE(device.empty()) << "nothing reached the device directly";
	EXPECT_EQ(read_at(8, 10), "bbdirectbb");
	EXPECT_EQ(cached_indices(), std::vector<unsigned long>{0}) << "the dirty page stays cached";
}

TEST_F(PageCacheDirect, ANowaitDirectWriteOverCachedPagesIsAgain)
{
	add_filled(0, 'c');
	io_segment seg;
	iov_iter it;
	std::string data = "x";
	iov_iter_kbuf(&it, ITER_SOURCE, &seg, data.data(), 1);
	kiocb iocb{};
	iocb.ki_file = filp();
	iocb.ki_io_flags = IO_DIRECT | IO_NOWAIT;
	EXPECT_EQ(kiocb_invalidate_pages(&iocb, 1), -EAGAIN);
	EXPECT_EQ(cached_indices(), std::vector<unsigned long>{0});
}

} // namespace

namespace {

// Every byte ever written at position p is pattern_at(p), so whatever a
// reader sees while writers and truncation race is that byte or zero.
char pattern_at(long p) { return static_cast<char>('A' + p % 23); }

class PageCacheRace : public cache_fixture {};

TEST_F(PageCacheRace, ReadersSeeWrittenBytesOrZerosWhileWritesAndTruncationRace)
{
	constexpr long SPAN = 12 * 4096;
	std::atomic<bool> stop{false};
	std::atomic<long> bad{0}, reads{0};
	auto writer = [&](unsigned int cpu, unsigned int seed) {
		tarvo_host::set_current_cpu(cpu);
		while (!stop) {
			seed = seed * 1103515245 + 12345;
			const long pos = static_cast<long>(seed % SPAN);
			const long len = 1 + static_cast<long>((seed >> 8) % 9000);
			std::string data(static_cast<size_t>(len), '\0');
			for (long i = 0; i < len; i++)
				data[static_cast<size_t>(i)] = pattern_at(pos + i);
			(void)write_at(pos, data);
		}
		lru_add_drain_local();
	};
	auto reader = [&](unsigned int cpu) {
		tarvo_host::set_current_cpu(cpu);
		while (!stop) {
			std::string got = read_at(0, SPAN + 9000);
			for (size_t i = 0; i < got.size(); i++)
				if (got[i] != 0 && got[i] != pattern_at(static_cast<long>(i)))
					bad++;
			reads++;
		}
		lru_add_drain_local();
	};
	std::thread w1(writer, 1, 7), w2(writer, 2, 99), r(reader, 3);
	unsigned int seed = 5;
	// Truncation goes on until the reader has read 50 times, however long a
	// loaded machine keeps the reader from running.
	for (int round = 0; round < 300 || reads < 50; round++) {
		seed = seed * 1103515245 + 12345;
		truncate_setsize_locked(static_cast<long>(seed % SPAN));
	}
	stop = true;
	w1.join();
	w2.join();
	r.join();
	EXPECT_EQ(bad.load(), 0);
	EXPECT_GT(reads.load(), 0);
	// What is left reads back as the pattern or zeros, up to the size.
	std::string rest = read_at(0, SPAN + 9000);
	EXPECT_EQ(static_cast<long>(rest.size()), file_size());
	for (size_t i = 0; i < rest.size(); i++)
		if (rest[i] != 0 && rest[i] != pattern_at(static_cast<long>(i)))
			bad++;
	EXPECT_EQ(bad.load(), 0);
}

} // namespace
