// The unpacker's file operations over a scratch directory of the host.
#pragma once

#include <tarvo/initramfs.h>

namespace initramfs_test {

struct DirTarget {
	int root_fd;
};

extern const tarvo::unpack_fs_ops dir_ops;

} // namespace initramfs_test
