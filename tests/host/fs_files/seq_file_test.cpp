#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_undef.h"

#include <tarvo/fs.h>
#include <tarvo/errno.h>
#include <tarvo/file.h>
#include <tarvo/seq_file.h>
#include <tarvo/uio.h>

using namespace tarvo;

namespace {

// The iterator's records, and what its operations did.
struct records {
	std::vector<std::string> lines;
	int show_result = 0; // > 0: every record is skipped
	bool buggy_next = false;
	int shows = 0;
	int starts = 0;
	int stops = 0;
};

records* current;

void* rec_start(seq_file*, s64* pos)
{
	current->starts++;
	return static_cast<size_t>(*pos) < current->lines.size() ? &current->lines[*pos] : nullptr;
}

void* rec_next(seq_file*, void* v, s64* pos)
{
	if (!current->buggy_next)
		++*pos;
	auto* s = static_cast<std::string*>(v);
	size_t i = static_cast<size_t>(s - current->lines.data()) + 1;
	return i < current->lines.size() ? &current->lines[i] : nullptr;
}

void rec_stop(seq_file*, void*) { current->stops++; }

int rec_show(seq_file* m, void* v)
{
	current->shows++;
	seq_printf(m, "%s\n", static_cast<std::string*>(v)->c_str());
	return current->show_result;
}

const seq_operations rec_ops = {rec_start, rec_stop, rec_next, rec_show};

class SeqFile : public ::testing::Test {
protected:
	void SetUp() override
	{
		current = &recs;
		f = static_cast<file*>(calloc(1, sizeof(file)));
		f->f_open_mode = FM_READ | FM_PREAD | FM_PWRITE;
		ASSERT_EQ(seq_open(f, &rec_ops), 0);
	}
	void TearDown() override
	{
		seq_release(nullptr, f);
		free(f);
	}

	// One read of up to `count` bytes at `pos`; the result or the bytes.
	ssize_t read_at(s64* pos, size_t count, std::string* out)
	{
		std::string buf(count, '\0');
		kiocb kio{};
		kio.ki_file = f;
		kio.ki_offset = *pos;
		io_segment seg;
		iov_iter iter;
		iov_iter_kbuf(&iter, ITER_DEST, &seg, buf.data(), count);
		ssize_t n = seq_read_iter(&kio, &iter);
		if (n > 0) {
			out->append(buf.data(), static_cast<size_t>(n));
			*pos = kio.ki_offset;
		}
		return n;
	}

	std::string read_all(size_t chunk)
	{
		std::string out;
		s64 pos = 0;
		while (read_at(&pos, chunk, &out) > 0) {
		}
		return out;
	}

	records recs;
	file* f = nullptr;
};

TEST_F(SeqFile, ReadsEveryRecordWithAnyChunkSize)
{
	recs.lines = {"alpha", "beta", "gamma"};
	for (size_t chunk : {1u, 3u, 7u, 4096u})
		EXPECT_EQ(read_all(chunk), "alpha\nbeta\ngamma\n") << chunk;
	EXPECT_EQ(recs.starts, recs.stops) << "stop follows every start";
}

TEST_F(SeqFile, OneByteReadsDoNotRerunTheRecord)
{
	recs.lines = {"abcdef"};
	std::string out;
	s64 pos = 0;
	ASSERT_EQ(read_at(&pos, 1, &out), 1);
	int shows = recs.shows;
	for (int i = 0; i < 6; i++)
		ASSERT_EQ(read_at(&pos, 1, &out), 1);
	EXPECT_EQ(out, "abcdef\n");
	EXPECT_LE(recs.shows, shows + 1) << "the buffered tail is handed out first";
}

TEST_F(SeqFile, ARecordLargerThanTheBufferIsRetriedWhole)
{
	recs.lines = {std::string(5000, 'x'), "tail"};
	std::string all = read_all(100000);
	EXPECT_EQ(all, std::string(5000, 'x') + "\ntail\n");
	auto* m = static_cast<seq_file*>(f->f_private);
	EXPECT_EQ(m->sf_size, 8192u) << "doubled once";
}

TEST_F(SeqFile, SkippedRecordsMakeAnEmptyFile)
{
	recs.lines = {"a", "b"};
	recs.show_result = 1;
	std::string out;
	s64 pos = 0;
	EXPECT_EQ(read_at(&pos, 100, &out), 0);
	EXPECT_TRUE(out.empty());
}

TEST_F(SeqFile, ABuggyNextStillEnds)
{
	recs.lines = {"one", "two"};
	recs.buggy_next = true;
	EXPECT_EQ(read_all(4096), "one\ntwo\n");
}

TEST_F(SeqFile, SeekRestartsOnlyWhenThePositionMoves)
{
	recs.lines = {"0123", "4567", "89"};
	std::string out;
	s64 pos = 0;
	ASSERT_EQ(read_at(&pos, 3, &out), 3);
	f->f_position = pos;
	int starts = recs.starts;
	EXPECT_EQ(seq_lseek(f, 3, SEEK_SET), 3);
	EXPECT_EQ(recs.starts, starts) << "seeking to the read position keeps the iterator";
	EXPECT_EQ(seq_lseek(f, 0, SEEK_END), -EINVAL);
	EXPECT_EQ(seq_lseek(f, -1, SEEK_SET), -EINVAL);
	EXPECT_EQ(seq_lseek(f, 6, SEEK_SET), 6);
	s64 at = 6;
	std::string rest;
	while (read_at(&at, 2, &rest) > 0) {
	}
	EXPECT_EQ(rest, "567\n89\n");
	// A random read at an earlier offset restarts the iterator there.
	s64 again = 5;
	std::string mid;
	ASSERT_GT(read_at(&again, 3, &mid), 0);
	EXPECT_EQ(mid, "456");
}

TEST(SeqFormat, OverflowMarksAndPadding)
{
	char buf[8];
	seq_file m{};
	m.sf_buf = buf;
	m.sf_size = sizeof(buf);

	m.sf_count = 6; // two bytes free: too few for a decimal
	seq_put_decimal_ull(&m, "", 7);
	EXPECT_TRUE(seq_has_overflowed(&m));

	m.sf_count = 0;
	seq_put_decimal_ll(&m, " ", -42);
	EXPECT_EQ(std::string(buf, m.sf_count), " -42");
	seq_put_hex_ll(&m, nullptr, 0xab, 3);
	EXPECT_EQ(std::string(buf, m.sf_count), " -420ab");
	EXPECT_EQ(seq_write(&m, "x", 1), -1) << "filling the buffer exactly is an overflow";
	EXPECT_TRUE(seq_has_overflowed(&m));

	m.sf_count = 0;
	m.sf_pad_until = 4;
	seq_putc(&m, 'a');
	seq_pad(&m, '|');
	EXPECT_EQ(std::string(buf, m.sf_count), "a   |");
}

TEST(SeqFormat, MangleEscapesAsOctal)
{
	char buf[64] = {};
	const char* name = "a b\tc";
	char* src = buf + 32;
	strcpy(src, name);
	char* end = mangle_path(buf, src, " \t");
	ASSERT_NE(end, nullptr);
	EXPECT_EQ(std::string(buf, static_cast<size_t>(end - buf)), "a\\040b\\011c");
	// Output that would overtake its own input fails.
	char tight[8] = "a b";
	EXPECT_EQ(mangle_path(tight, tight, " "), nullptr);
}

} // namespace
