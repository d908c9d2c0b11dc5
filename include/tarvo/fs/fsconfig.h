// The file-system configuration calls (fsopen, fsconfig, fspick) and the
// kernel-side steps they are made of.
#pragma once

#include <tarvo/fs.h>

namespace tarvo {

// fsconfig commands.
constexpr unsigned int FSCONFIG_SET_FLAG = 0;
constexpr unsigned int FSCONFIG_SET_STRING = 1;
constexpr unsigned int FSCONFIG_SET_BINARY = 2;
constexpr unsigned int FSCONFIG_SET_PATH = 3;
constexpr unsigned int FSCONFIG_SET_PATH_EMPTY = 4;
constexpr unsigned int FSCONFIG_SET_FD = 5;
constexpr unsigned int FSCONFIG_CMD_CREATE = 6;
constexpr unsigned int FSCONFIG_CMD_RECONFIGURE = 7;
constexpr unsigned int FSCONFIG_CMD_CREATE_EXCL = 8;

// fsopen on a kernel type name: a context descriptor or an error.
[[nodiscard]] int fsopen_kernel(const char* type_name, unsigned int flags);
// The context behind a context descriptor's file, or null.
[[nodiscard]] fs_context* fscontext_of(file* f);
// One configuration step on a context (uapi_mutex held).
[[nodiscard]] int fsconfig_locked(fs_context* fc, unsigned int cmd, fs_param_record* param);
[[nodiscard]] long fsconfig_user(int fd, unsigned int cmd, const char* ukey, const void* uvalue, int aux);
[[nodiscard]] long fspick_user(int dfd, const char* upath, unsigned int flags);

} // namespace tarvo
