// The buffered read and write paths and size changes, through the small
// in-memory file system of fs_fixture.cpp.
#include "fs_fixture.h"

#include <cstring>

#include <tarvo/errno.h>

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

} // namespace
