// I/O iterators: segment walks, short copies at faults, cursor moves and
// the import of user vectors with its limits. User memory is test memory
// with one range that faults (include/asm/uaccess.h).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <tarvo/errno.h>
#include <tarvo/slab.h>
#include <tarvo/uio.h>
#include <asm/uaccess.h> // the fault range of the user-memory model

using namespace tarvo;

namespace {

class IovIter : public ::testing::Test {
protected:
	void TearDown() override { filemap_host::fault_start = filemap_host::fault_end = nullptr; }
	void fault_range(const char* start, size_t len)
	{
		filemap_host::fault_start = start;
		filemap_host::fault_end = start + len;
	}
};

io_segment seg(const void* base, u64 len) { return io_segment{reinterpret_cast<u64>(base), len}; }

TEST_F(IovIter, UserVectorWalkStopsAtTheFaultInTheThirdSegment)
{
	char a[10] = {}, b[0 + 1] = {}, c[20] = {}, d[5] = {};
	io_segment v[] = {seg(a, 10), seg(b, 0), seg(c, 20), seg(d, 5)};
	fault_range(c + 7, 1);
	iov_iter it;
	iov_iter_init(&it, ITER_DEST, v, 4, 35);
	std::string src(35, 'x');
	EXPECT_EQ(_copy_to_iter(src.data(), 35, &it), 17u) << "10 + the empty one + 7 of the third";
	EXPECT_EQ(it.segs, reinterpret_cast<u64>(&v[2]));
	EXPECT_EQ(it.seg_offset, 7u);
	EXPECT_EQ(it.seg_count, 2u);
	EXPECT_EQ(it.remaining, 18u);
}

TEST_F(IovIter, WalkEndingAtASegmentEndMovesToTheNext)
{
	char a[8] = {}, b[8] = {};
	io_segment v[] = {seg(a, 8), seg(b, 8)};
	iov_iter it;
	iov_iter_kvec(&it, ITER_DEST, v, 2, 16);
	char src[16] = "0123456789abcde";
	EXPECT_EQ(_copy_to_iter(src, 8, &it), 8u);
	EXPECT_EQ(it.segs, reinterpret_cast<u64>(&v[1]));
	EXPECT_EQ(it.seg_offset, 0u);
	EXPECT_EQ(it.seg_count, 1u);
	EXPECT_EQ(_copy_to_iter(src + 8, 100, &it), 8u) << "clamped to what remains";
	EXPECT_EQ(std::memcmp(a, src, 8), 0);
	EXPECT_EQ(std::memcmp(b, src + 8, 8), 0);
	EXPECT_EQ(_copy_to_iter(src, 0, &it), 0u);
}

TEST_F(IovIter, WrongDirectionMovesNothing)
{
	char a[8] = {};
	io_segment s;
	iov_iter it;
	iov_iter_kbuf(&it, ITER_SOURCE, &s, a, 8);
	EXPECT_EQ(_copy_to_iter("abc", 3, &it), 0u);
	EXPECT_EQ(it.remaining, 8u);
}

TEST_F(IovIter, AdvanceRevertAndRestoreAcrossSegments)
{
	char a[4] = {}, b[0 + 1] = {}, c[6] = {};
	io_segment v[] = {seg(a, 4), seg(b, 0), seg(c, 6)};
	iov_iter it;
	iov_iter_kvec(&it, ITER_SOURCE, v, 3, 10);
	iter_state saved;
	iov_iter_save_state(&it, &saved);
	iov_iter_advance(&it, 5);
	EXPECT_EQ(it.segs, reinterpret_cast<u64>(&v[2]));
	EXPECT_EQ(it.seg_offset, 1u);
	EXPECT_EQ(it.remaining, 5u);
	iov_iter_revert(&it, 1);
	EXPECT_EQ(it.seg_offset, 0u) << "by exactly seg_offset: only the offset moves";
	EXPECT_EQ(it.segs, reinterpret_cast<u64>(&v[2]));
	iov_iter_revert(&it, 3);
	EXPECT_EQ(it.segs, reinterpret_cast<u64>(&v[0]));
	EXPECT_EQ(it.seg_offset, 1u);
	EXPECT_EQ(it.remaining, 9u);
	iov_iter_revert(&it, RW_COUNT_LIMIT + 1);
	EXPECT_EQ(it.remaining, 9u) << "too large: warned and ignored";
	iov_iter_state_restore(&it, &saved);
	EXPECT_EQ(it.segs, reinterpret_cast<u64>(&v[0]));
	EXPECT_EQ(it.seg_offset, 0u);
	EXPECT_EQ(it.remaining, 10u);
	EXPECT_EQ(it.seg_count, 3u);
}

TEST_F(IovIter, ImportIovecLimits)
{
	static char buf[64];
	struct row {
		const char* what;
		std::vector<io_segment> v;
		long expect;
		unsigned int kind;
	} rows[] = {
		{"one segment becomes a user buffer", {seg(buf, 10)}, 10, iter_user_buf},
		{"two segments", {seg(buf, 10), seg(buf + 10, 20)}, 30, iter_user_vec},
		{"total capped at the transfer limit", {seg(buf, RW_COUNT_LIMIT), seg(buf, RW_COUNT_LIMIT)},
		 static_cast<long>(RW_COUNT_LIMIT), iter_user_vec},
		{"negative length", {seg(buf, 1), seg(buf, static_cast<u64>(-1))}, -EINVAL, 0},
		{"kernel address", {seg(buf, 1), seg(reinterpret_cast<void*>(0xffff888000000000UL), 8)}, -EFAULT, 0},
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.what);
		io_segment fast[UIO_FASTIOV];
		io_segment* iov = fast;
		iov_iter it{};
		std::vector<io_segment> user = r.v;
		EXPECT_EQ(import_iovec(ITER_DEST, user.data(), static_cast<unsigned int>(user.size()), UIO_FASTIOV, &iov,
				       &it),
			  r.expect);
		EXPECT_EQ(iov, nullptr) << "the inline array was used";
		if (r.expect >= 0) {
			EXPECT_EQ(it.kind, r.kind);
			EXPECT_EQ(it.remaining, static_cast<u64>(r.expect));
		}
		if (r.v.size() == 2 && r.expect == static_cast<long>(RW_COUNT_LIMIT)) {
			EXPECT_EQ(fast[1].length, 0u) << "the second segment shortened in place";
		}
	}
}

TEST_F(IovIter, ImportIovecSegmentCounts)
{
	static char buf[8];
	std::vector<io_segment> many(UIO_MAXIOV + 1, seg(buf, 1));
	io_segment fast[UIO_FASTIOV];
	io_segment* iov = fast;
	iov_iter it;
	EXPECT_EQ(import_iovec(ITER_DEST, many.data(), UIO_MAXIOV + 1, UIO_FASTIOV, &iov, &it), -EINVAL);
	iov = fast;
	EXPECT_EQ(import_iovec(ITER_DEST, many.data(), UIO_MAXIOV, UIO_FASTIOV, &iov, &it), UIO_MAXIOV);
	ASSERT_NE(iov, nullptr) << "more than the inline array: allocated";
	EXPECT_NE(iov, fast);
	EXPECT_EQ(it.seg_count, UIO_MAXIOV);
	kfree(iov);
	// An unreadable user array.
	fault_range(reinterpret_cast<const char*>(many.data()), 1);
	iov = fast;
	EXPECT_EQ(import_iovec(ITER_DEST, many.data(), 20, UIO_FASTIOV, &iov, &it), -EFAULT);
	EXPECT_EQ(iov, nullptr);
}

TEST_F(IovIter, UserBufferShortCopyFromAFault)
{
	char user[100] = {};
	fault_range(user + 60, 40);
	iov_iter it;
	ASSERT_EQ(import_ubuf(ITER_SOURCE, user, 100, &it), 0);
	std::memset(user, 'u', 60);
	char dst[100];
	EXPECT_EQ(_copy_from_iter(dst, 100, &it), 60u);
	EXPECT_EQ(it.seg_offset, 60u);
	EXPECT_EQ(it.remaining, 40u);
	EXPECT_EQ(fault_in_iov_iter_readable(&it, 40), 40u) << "nothing of the rest is readable";
	EXPECT_EQ(import_ubuf(ITER_DEST, reinterpret_cast<void*>(0xffff888000000000UL), 10, &it), -EFAULT);
}

TEST_F(IovIter, AlignmentAndPageCounts)
{
	alignas(4096) static char mem[3 * 4096];
	io_segment v[] = {seg(mem + 4000, 200), seg(mem + 8192, 4096)};
	iov_iter it;
	iov_iter_kvec(&it, ITER_DEST, v, 2, 4296);
	EXPECT_EQ(iov_iter_npages(&it, 16), 3) << "two pages for the first part, one for the second";
	EXPECT_EQ(iov_iter_npages(&it, 2), 2);
	EXPECT_FALSE(iov_iter_is_aligned(&it, 511, 511));
	EXPECT_EQ(iov_iter_alignment(&it) & 0xfff, (4000u | 200u) & 0xfff);
	EXPECT_EQ(iov_iter_single_seg_count(&it), 200u);
}

} // namespace
