// Directory record packing shared by getdents and its tests.
#pragma once

namespace tarvo {

// The 8-byte-aligned length of a record for a name of `namelen` bytes (the
// same for getdents and getdents64).
[[nodiscard]] unsigned int dirent_record_length(unsigned int namelen);
// 0, or -EIO for a name a directory must not hold (empty, 4096 bytes or
// more, or containing '/').
[[nodiscard]] int dirent_name_check(const char* name, int namelen);

} // namespace tarvo
