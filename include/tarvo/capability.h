// Capability numbers and the check every privileged operation makes.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

constexpr int CAP_CHOWN = 0;
constexpr int CAP_DAC_OVERRIDE = 1;
constexpr int CAP_DAC_READ_SEARCH = 2;
constexpr int CAP_FOWNER = 3;
constexpr int CAP_FSETID = 4;
constexpr int CAP_LINUX_IMMUTABLE = 9;
constexpr int CAP_IPC_LOCK = 14;
constexpr int CAP_SYS_RAWIO = 17;
constexpr int CAP_SYS_CHROOT = 18;
constexpr int CAP_SYS_ADMIN = 21;
constexpr int CAP_SYS_RESOURCE = 24;
constexpr int CAP_SYS_TIME = 25;
constexpr int CAP_SYS_TTY_CONFIG = 26;
constexpr int CAP_MKNOD = 27;
constexpr int CAP_SYSLOG = 34;
constexpr int CAP_WAKE_ALARM = 35;
constexpr int CAP_CHECKPOINT_RESTORE = 40;
constexpr int CAP_LAST_CAP = 40;
constexpr u64 CAP_FULL_SET = (1ULL << (CAP_LAST_CAP + 1)) - 1;

[[nodiscard]] constexpr bool cap_valid(int cap) { return cap >= 0 && cap <= CAP_LAST_CAP; }

// Whether the caller's subjective credentials hold the capability; a yes
// marks the task as having used privilege.
[[nodiscard]] bool capable(int cap);
// The overcommit admin reserve's check: 0 when the caller holds the
// administration capability (not counted as use of privilege).
[[nodiscard]] int cap_vm_enough_memory_admin();

} // namespace tarvo
