// Path operations on kernel names, for start-up code (the initial RAM disk
// unpacker, root mounting) and in-kernel tests: the same checks and
// operations as the system calls, with names that are kernel strings.
// Each returns 0 or a negative error.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct stat_record;
struct timespec64;

[[nodiscard]] int startup_mkdir(const char* name, u16 mode);
// dev: major << 20 | minor.
[[nodiscard]] int startup_mknod(const char* name, u16 mode, u32 dev);
[[nodiscard]] int startup_symlink(const char* target, const char* name);
[[nodiscard]] int startup_link(const char* old_name, const char* new_name);
[[nodiscard]] int startup_unlink(const char* name);
[[nodiscard]] int startup_rmdir(const char* name);
[[nodiscard]] int startup_rename(const char* old_name, const char* new_name, u32 flags);
// flags: AT_SYMLINK_NOFOLLOW.
[[nodiscard]] int startup_chown(const char* name, u32 uid, u32 gid, u32 flags);
[[nodiscard]] int startup_chmod(const char* name, u16 mode);
// times: access and modification time.
[[nodiscard]] int startup_utimes(const char* name, const timespec64* times);
[[nodiscard]] int startup_stat(const char* name, stat_record* sr, u32 flags);
[[nodiscard]] int startup_chdir(const char* name);
[[nodiscard]] int startup_chroot(const char* name);

} // namespace tarvo
