// Credentials, which do not exist yet. Weak references: while they are
// absent no caller holds any capability, privileged requests are refused,
// and kernel addresses are shown hashed.
#pragma once

namespace tarvo {

constexpr int CAP_IPC_LOCK = 14;
constexpr int CAP_SYS_RAWIO = 17;
constexpr int CAP_SYS_TIME = 25;
constexpr int CAP_WAKE_ALARM = 35;

__attribute__((weak)) bool capable(int cap);
// The capability check of the overcommit admin reserve: 0 when granted.
__attribute__((weak)) int cap_vm_enough_memory_admin();
// The current task holds the system-log capability (checked without
// auditing) and its effective user and group IDs are its real ones.
__attribute__((weak)) bool current_may_see_kernel_addresses();

inline bool caller_capable(int cap) { return capable && capable(cap); }

} // namespace tarvo
