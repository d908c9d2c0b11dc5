// The entry tree started once per process, and files opened on entries
// the way the VFS would open them (an inode that carries the entry).
#pragma once

#include <gtest/gtest.h>

#include "../../../fs/proc/internal.h"

namespace proc_test {

struct ProcTree : ::testing::Test {
	void SetUp() override;
};

// A file opened on entry e through its inode's file operations.
struct open_file {
	tarvo::proc_inode pi{};
	tarvo::file f{};
	const tarvo::file_operations* fops = nullptr;
	int open(tarvo::proc_dir_entry* e);
	int close();
};

} // namespace proc_test
