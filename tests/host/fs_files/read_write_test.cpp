// The signal numbers before the host headers, whose macros share their names.
#include <tarvo/signal_abi.h>

#include <cstdlib>

#include "host_undef.h"

#include <tarvo/fs.h>
#include <tarvo/errno.h>
#include <tarvo/file.h>
#include <tarvo/open.h>
#include <tarvo/rlimit.h>
#include <tarvo/uio.h>

using namespace tarvo;

namespace {

int signal_sent;
unsigned long fsize_limit = RLIM_INFINITY;

} // namespace

namespace tarvo {

// The signal and the file-size limit the write checks see.
void send_sig_current(int sig) { signal_sent = sig; }
rlimit_pair task_rlimit(int resource)
{
	if (resource == RLIMIT_FSIZE)
		return {fsize_limit, fsize_limit};
	return {RLIM_INFINITY, RLIM_INFINITY};
}

} // namespace tarvo

namespace {

// A file on an inode of a super block with the usual 2^63 - 1 maximum.
struct test_file {
	vfs_superblock sb{};
	inode node{};
	file_operations ops{};
	file f{};

	explicit test_file(s64 size = 1000, unsigned long fop_flags = 0)
	{
		sb.max_bytes = 0x7fffffffffffffffLL;
		node.sb = &sb;
		node.size = size;
		node.mode = S_IFREG | 0644;
		init_rwsem(&node.i_rwsem);
		ops.fop_flags = fop_flags;
		f.f_op = &ops;
		f.f_node = &node;
		f.f_open_mode = FM_READ | FM_WRITE | FM_SEEK | FM_ATOMIC_POS;
		spin_lock_init(&f.f_state_lock);
	}
};

TEST(RwVerifyArea, Table)
{
	const struct {
		const char* what;
		bool has_pos;
		s64 pos;
		size_t count;
		unsigned long fop_flags;
		int expect;
	} cases[] = {
		{"negative count", true, 0, static_cast<size_t>(-1), 0, -EINVAL},
		{"stream: no position", false, 0, 100, 0, 0},
		{"negative position", true, -1, 1, 0, -EINVAL},
		{"negative position, unsigned offsets", true, -0x200, 0x100, FOP_UNSIGNED_OFFSET, 0},
		{"reaching 2^64, unsigned offsets", true, -0x200, 0x200, FOP_UNSIGNED_OFFSET, -EOVERFLOW},
		{"overflow past 2^63", true, 0x7fffffffffffff00LL, 0x200, 0, -EINVAL},
		{"overflow past 2^63, unsigned offsets", true, 0x7fffffffffffff00LL, 0x200, FOP_UNSIGNED_OFFSET, 0},
		{"ordinary", true, 4096, 4096, 0, 0},
	};
	for (const auto& c : cases) {
		test_file t(1000, c.fop_flags);
		s64 pos = c.pos;
		EXPECT_EQ(rw_verify_area(READ, &t.f, c.has_pos ? &pos : nullptr, c.count), c.expect) << c.what;
	}
}

TEST(RwFlags, PerCallFlagsTable)
{
	const struct {
		const char* what;
		int rw_flags;
		int direction;
		u32 extra_mode;
		u32 inode_flags;
		int start_io_flags;
		int expect;
		int io_flags_after;
	} cases[] = {
		{"none", 0, READ, 0, 0, 0, 0, 0},
		{"unknown bit", 0x80, READ, 0, 0, 0, -EOPNOTSUPP, 0},
		{"append and no-append", RWF_APPEND | RWF_NOAPPEND, WRITE, 0, 0, 0, -EINVAL, 0},
		{"no-wait without support", RWF_NOWAIT, READ, 0, 0, 0, -EOPNOTSUPP, 0},
		{"no-wait with support", RWF_NOWAIT, READ, FM_NOWAIT, 0, 0, 0, IO_NOWAIT},
		{"atomic read", RWF_ATOMIC, READ, FM_CAN_ATOMIC_WRITE, 0, 0, -EOPNOTSUPP, 0},
		{"atomic write without support", RWF_ATOMIC, WRITE, 0, 0, 0, -EOPNOTSUPP, 0},
		{"sync implies data sync", RWF_SYNC, WRITE, 0, 0, 0, 0, IO_SYNC | IO_DSYNC},
		{"no-append clears append", RWF_NOAPPEND, WRITE, 0, 0, IO_APPEND, 0, 0},
		{"no-append on an append-only inode", RWF_NOAPPEND, WRITE, 0, S_APPEND, IO_APPEND, -EPERM, IO_APPEND},
	};
	for (const auto& c : cases) {
		test_file t;
		t.f.f_open_mode |= c.extra_mode;
		t.node.flags = c.inode_flags;
		kiocb kio{};
		kio.ki_file = &t.f;
		kio.ki_io_flags = c.start_io_flags;
		EXPECT_EQ(kiocb_set_rw_flags(&kio, c.rw_flags, c.direction), c.expect) << c.what;
		if (!c.expect) {
			EXPECT_EQ(kio.ki_io_flags, c.io_flags_after) << c.what;
		}
	}
}

TEST(Seek, GenericHelpersTable)
{
	const struct {
		const char* what;
		int helper; // 0 generic, 1 fixed size 500, 2 no SEEK_END
		s64 start, offset;
		int whence;
		s64 expect;
	} cases[] = {
		{"set", 0, 0, 10, SEEK_SET, 10},
		{"query", 0, 42, 0, SEEK_CUR, 42},
		{"relative", 0, 42, -2, SEEK_CUR, 40},
		{"relative below 0", 0, 1, -2, SEEK_CUR, -EINVAL},
		{"end", 0, 0, -100, SEEK_END, 900},
		{"data inside", 0, 0, 10, SEEK_DATA, 10},
		{"data at the end", 0, 0, 1000, SEEK_DATA, -ENXIO},
		{"hole at 0 is the end", 0, 0, 0, SEEK_HOLE, 1000},
		{"hole past the end", 0, 0, 2000, SEEK_HOLE, -ENXIO},
		{"fixed size: end", 1, 0, 0, SEEK_END, 500},
		{"fixed size: past the size", 1, 0, 501, SEEK_SET, -EINVAL},
		{"fixed size: no data seeks", 1, 0, 0, SEEK_DATA, -EINVAL},
		{"no seek end: end refused", 2, 0, 0, SEEK_END, -EINVAL},
		{"no seek end: relative", 2, 5, 5, SEEK_CUR, 10},
	};
	for (const auto& c : cases) {
		test_file t;
		t.f.f_position = c.start;
		s64 got = c.helper == 0   ? generic_file_llseek(&t.f, c.offset, c.whence)
			  : c.helper == 1 ? fixed_size_llseek(&t.f, c.offset, c.whence, 500)
					  : no_seek_end_llseek(&t.f, c.offset, c.whence);
		EXPECT_EQ(got, c.expect) << c.what;
		if (c.expect >= 0)
			EXPECT_EQ(t.f.f_position, c.expect) << c.what;
		else
			EXPECT_EQ(t.f.f_position, c.start) << c.what << ": unchanged on error";
	}
}

TEST(Seek, NotSeekableAndNoop)
{
	test_file t;
	t.ops.llseek = generic_file_llseek;
	EXPECT_EQ(vfs_llseek(&t.f, 5, SEEK_SET), 5);
	t.f.f_open_mode &= ~FM_SEEK;
	EXPECT_EQ(vfs_llseek(&t.f, 6, SEEK_SET), -ESPIPE);
	EXPECT_EQ(noop_llseek(&t.f, 100, SEEK_SET), 5);
	EXPECT_EQ(default_llseek(&t.f, -1, SEEK_END), 999);
	EXPECT_EQ(default_llseek(&t.f, 1000, SEEK_HOLE), -ENXIO);
}

TEST(WriteChecks, AtomicWritesTable)
{
	const struct {
		const char* what;
		size_t len;
		s64 offset;
		bool vector;
		int io_flags;
		int expect;
	} cases[] = {
		{"direct 4096 at 8192", 4096, 8192, false, IO_DIRECT, 0},
		{"misaligned offset", 4096, 6144, false, IO_DIRECT, -EINVAL},
		{"not a power of two", 3072, 0, false, IO_DIRECT, -EINVAL},
		{"empty", 0, 0, false, IO_DIRECT, -EINVAL},
		{"two buffers", 4096, 0, true, IO_DIRECT, -EINVAL},
		{"buffered", 4096, 8192, false, 0, -EOPNOTSUPP},
	};
	static char data[8192];
	for (const auto& c : cases) {
		kiocb kio{};
		kio.ki_offset = c.offset;
		kio.ki_io_flags = c.io_flags;
		iov_iter iter;
		io_segment segs[2] = {{reinterpret_cast<u64>(data), c.len / 2},
				      {reinterpret_cast<u64>(data) + 4096, c.len - c.len / 2}};
		if (c.vector)
			iov_iter_init(&iter, ITER_SOURCE, segs, 2, c.len);
		else
			ASSERT_EQ(import_ubuf(ITER_SOURCE, data, c.len, &iter), 0);
		EXPECT_EQ(atomic_write_check(&kio, &iter), c.expect) << c.what;
	}
}

TEST(WriteChecks, LimitsWithoutLargeFiles)
{
	test_file t;
	s64 count = 0x200;
	EXPECT_EQ(generic_write_check_limits(&t.f, 0x7fffffff, &count), -EFBIG);
	count = 0x200;
	EXPECT_EQ(generic_write_check_limits(&t.f, 0x7fffff00, &count), 0);
	EXPECT_EQ(count, 0xff) << "shortened to end at the limit";
	t.f.f_open_flags |= OPEN_LARGEFILE;
	count = 0x200;
	EXPECT_EQ(generic_write_check_limits(&t.f, 0x7fffff00, &count), 0);
	EXPECT_EQ(count, 0x200);
	count = 4096;
	kiocb kio{};
	kio.ki_file = &t.f;
	kio.ki_io_flags = IO_APPEND;
	EXPECT_EQ(generic_write_checks_count(&kio, &count), 0);
	EXPECT_EQ(kio.ki_offset, 1000) << "appends start at the end";
	kio.ki_io_flags = IO_NOWAIT;
	EXPECT_EQ(generic_write_checks_count(&kio, &count), -EINVAL);
	t.node.flags = S_SWAPFILE;
	EXPECT_EQ(generic_write_checks_count(&kio, &count), -ETXTBSY);
}

TEST(WriteChecks, FileSizeLimitSignalsAndShortens)
{
	test_file t;
	t.f.f_open_flags |= OPEN_LARGEFILE;
	fsize_limit = 1000;
	signal_sent = 0;
	s64 count = 100;
	EXPECT_EQ(generic_write_check_limits(&t.f, 950, &count), 0);
	EXPECT_EQ(count, 50) << "a write that starts below the limit ends at it";
	EXPECT_EQ(signal_sent, 0);
	EXPECT_EQ(generic_write_check_limits(&t.f, 1000, &count), -EFBIG);
	EXPECT_EQ(signal_sent, SIGXFSZ);
	fsize_limit = RLIM_INFINITY;
}

} // namespace
