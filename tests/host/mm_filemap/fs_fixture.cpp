#include "fs_fixture.h"

#include <cstdlib>
#include <cstring>

#include <tarvo/mmzone.h>
#include <tarvo/rcupdate.h>
#include <tarvo/vmstat.h>

// The host's <sys/stat.h> names are macros; the file layer's are constants.
#undef S_IFMT
#undef S_IFIFO
#undef S_IFCHR
#undef S_IFDIR
#undef S_IFBLK
#undef S_IFREG
#undef S_IFLNK
#undef S_IFSOCK
#undef S_ISUID
#undef S_ISGID
#undef S_ISVTX
#undef S_IXGRP
#undef S_ISDIR
#undef S_ISREG
#undef S_ISLNK
#undef S_ISCHR
#undef S_ISBLK
#undef S_ISFIFO
#undef S_ISSOCK
#include <tarvo/fs/file.h>
#include <tarvo/fs/super.h>
#include <tarvo/open.h>
#include <tarvo/fs/inode.h>

using namespace tarvo;

namespace filemap_test {

int launder_calls;

namespace {

int mem_read_folio(file*, folio* f)
{
	folio_zero_range(f, 0, folio_size(f));
	folio_end_read(f, true);
	return 0;
}

int mem_write_begin(file*, address_space* m, tarvo::loff_t pos, unsigned int len, folio** fp, void**)
{
	folio* f = write_begin_get_folio(m, static_cast<unsigned long>(pos) >> PAGECACHE_SHIFT);
	if (IS_ERR(f))
		return static_cast<int>(PTR_ERR(f));
	if (!folio_test_uptodate(f) && len != folio_size(f)) {
		const size_t from = static_cast<size_t>(pos) & (PAGECACHE_PAGE - 1);
		folio_zero_segments(f, 0, from, from + len, folio_size(f));
	}
	*fp = f;
	return 0;
}

int mem_write_end(file*, address_space* m, tarvo::loff_t pos, unsigned int len, unsigned int copied, folio* f, void*)
{
	if (!folio_test_uptodate(f)) {
		if (copied < len) {
			// A short copy into a folio that is not up to date is refused.
			folio_unlock(f);
			folio_put(f);
			return 0;
		}
		folio_mark_uptodate(f);
	}
	inode* ino = m->owner_inode;
	if (pos + copied > i_size_read(ino))
		i_size_write(ino, pos + copied);
	folio_mark_dirty(f);
	folio_unlock(f);
	folio_put(f);
	return static_cast<int>(copied);
}

} // namespace

const address_space_ops mem_ops = {
	.read_folio = mem_read_folio,
	.dirty_folio = filemap_dirty_folio,
	.write_begin = mem_write_begin,
	.write_end = mem_write_end,
};

void cache_fixture::SetUp()
{
	mm_test::node_options o = mm_test::default_node();
	static bool caches = (radix_tree_cache_init(), true); // the index's nodes
	(void)caches;
	mm_test::node_build(o);
	pagecache_init();
	mapping_init_once(&space_);
	space_.ops = &mem_ops;
	ino_ = static_cast<inode*>(std::calloc(1, sizeof(inode)));
	init_rwsem(&ino_->i_rwsem);
	ino_->mode = 0100644;
	ino_->blkbits = 12;
	ino_->mapping = &space_;
	space_.owner_inode = ino_;
	file_ = static_cast<file*>(std::calloc(1, sizeof(file)));
	file_->f_data_mapping = &space_;
	file_->f_node = ino_;
	file_->f_data_err_cursor = errseq_sample(&space_.write_error_seq);
	launder_calls = 0;
}

void cache_fixture::TearDown()
{
	truncate_inode_pages_final(&space_);
	lru_add_drain_local();
	EXPECT_EQ(space_.nr_pages, 0u);
	EXPECT_TRUE(mapping_empty(&space_));
	rcu_barrier(); // index nodes are freed after a grace period
	EXPECT_EQ(mm_test::check_free_lists(), "");
	std::free(file_);
	std::free(ino_);
	std::free(sb_);
	mm_test::node_teardown();
}

folio* cache_fixture::add_filled(unsigned long index, unsigned char fill)
{
	folio* f = folio_alloc(GFP_KERNEL, 0);
	EXPECT_NE(f, nullptr);
	EXPECT_EQ(filemap_add_folio(&space_, f, index, GFP_KERNEL), 0);
	std::memset(folio_address(f), fill, PAGECACHE_PAGE);
	folio_mark_uptodate(f);
	folio_unlock(f);
	folio_put(f);
	if (static_cast<tarvo::loff_t>((index + 1) << PAGECACHE_SHIFT) > i_size_read(ino_))
		i_size_write(ino_, static_cast<tarvo::loff_t>((index + 1) << PAGECACHE_SHIFT));
	return f;
}

folio* cache_fixture::cached(unsigned long index)
{
	folio* f = filemap_get_folio(&space_, index);
	return IS_ERR(f) ? nullptr : f;
}

std::vector<unsigned long> cache_fixture::cached_indices()
{
	std::vector<unsigned long> out;
	unsigned long start = 0;
	for (;;) {
		folio_batch b;
		folio_batch_init(&b);
		if (!filemap_get_folios(&space_, &start, PAGECACHE_INDEX_MAX, &b))
			break;
		for (unsigned int k = 0; k < folio_batch_count(&b); k++)
			out.push_back(folio_index(b.folios[k]));
		folio_batch_release(&b);
		if (start == PAGECACHE_INDEX_MAX)
			break;
	}
	return out;
}

file* cache_fixture::clone_file()
{
	auto* f = static_cast<file*>(std::calloc(1, sizeof(file)));
	f->f_data_mapping = &space_;
	f->f_node = ino_;
	f->f_data_err_cursor = errseq_sample(&space_.write_error_seq);
	return f;
}

void cache_fixture::drop_clone(file* f) { std::free(f); }

long cache_fixture::file_size() { return i_size_read(ino_); }

void cache_fixture::truncate_setsize_locked(long size)
{
	inode_lock(ino_);
	truncate_setsize(ino_, size);
	inode_unlock(ino_);
}
void cache_fixture::set_file_size(long size) { i_size_write(ino_, size); }
void cache_fixture::set_mode(unsigned int mode) { ino_->mode = static_cast<umode_t>(mode); }

void cache_fixture::set_large_file_limit(long max_bytes)
{
	if (!sb_)
		sb_ = static_cast<vfs_superblock*>(std::calloc(1, sizeof(vfs_superblock)));
	sb_->max_bytes = max_bytes;
	ino_->sb = sb_;
	file_->f_open_flags |= OPEN_LARGEFILE;
}

long cache_fixture::write_at(long pos, const std::string& data)
{
	io_segment seg;
	iov_iter it;
	iov_iter_kbuf(&it, ITER_SOURCE, &seg, const_cast<char*>(data.data()), data.size());
	kiocb iocb{};
	iocb.ki_file = file_;
	iocb.ki_offset = pos;
	return generic_file_write_iter(&iocb, &it);
}

std::string cache_fixture::read_at(long pos, size_t len)
{
	std::string buf(len, '\0');
	io_segment seg;
	iov_iter it;
	iov_iter_kbuf(&it, ITER_DEST, &seg, buf.data(), len);
	kiocb iocb{};
	iocb.ki_file = file_;
	iocb.ki_offset = pos;
	long n = generic_file_read_iter(&iocb, &it);
	buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
	return buf;
}

} // namespace filemap_test
