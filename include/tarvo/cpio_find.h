// Finding a named file in an uncompressed new-ASCII cpio archive in
// memory, before any file system exists (microcode in the initial RAM disk,
// for instance).
#pragma once

#include <tarvo/types.h>

namespace tarvo {

constexpr size_t MAX_CPIO_FILE_NAME = 18;

struct cpio_data {
	void* data; // the file's contents, or NULL when not found
	size_t size;
	char name[MAX_CPIO_FILE_NAME]; // the path after the searched prefix
};

// The first regular file whose name begins with path; *nextoff (if given)
// receives the offset of the entry after it.
cpio_data cpio_find_file(const char* path, void* data, size_t len, long* nextoff);

} // namespace tarvo
