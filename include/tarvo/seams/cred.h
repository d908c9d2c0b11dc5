// Credentials, which do not exist yet. A weak reference: while it is absent
// no caller holds any capability, and privileged requests are refused.
#pragma once

namespace tarvo {

constexpr int CAP_IPC_LOCK = 14;
constexpr int CAP_SYS_RAWIO = 17;
constexpr int CAP_SYS_TIME = 25;
constexpr int CAP_WAKE_ALARM = 35;

__attribute__((weak)) bool capable(int cap);

inline bool caller_capable(int cap) { return capable && capable(cap); }

} // namespace tarvo
