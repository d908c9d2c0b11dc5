// A page-cache test fixture: the simulated memory node, and one file of a
// small in-memory file system (its folios are read as zeros; writes go
// through write_begin/write_end as an in-memory file system does).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tarvo/pagemap.h>
#include <tarvo/uio.h>

#include "mm_node.h"

namespace tarvo {
struct vfs_superblock;
}

namespace filemap_test {

// The in-memory file system's operations, and a variant with launder_folio.
extern const tarvo::address_space_ops mem_ops;
extern int launder_calls;

class cache_fixture : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	tarvo::address_space* mapping() { return &space_; }
	tarvo::file* filp() { return file_; }
	// A second open file of the same inode (its error cursor sampled now).
	tarvo::file* clone_file();
	void drop_clone(tarvo::file* f);
	long file_size();
	// truncate_setsize under the inode lock, as the file layer calls it.
	void truncate_setsize_locked(long size);
	void set_file_size(long size);
	void set_mode(unsigned int mode);
	// Opens the file with large-file support on a super block whose
	// largest file is max_bytes.
	void set_large_file_limit(long max_bytes);

	// A folio at index filled with `fill` bytes, up to date and unlocked,
	// with no reference of the test's.
	tarvo::folio* add_filled(unsigned long index, unsigned char fill);
	// The cached folio at index (a reference the caller drops), or null.
	tarvo::folio* cached(unsigned long index);
	std::vector<unsigned long> cached_indices();

	// Writes / reads through the generic paths with a kernel buffer.
	long write_at(long pos, const std::string& data);
	std::string read_at(long pos, size_t len);

private:
	tarvo::address_space space_;
	tarvo::inode* ino_ = nullptr;
	tarvo::file* file_ = nullptr;
	tarvo::vfs_superblock* sb_ = nullptr;
};

} // namespace filemap_test
