// What address spaces ask of the process subsystem that does not exist yet:
// the current task's personality. A weak reference; absent, the
// personality is the plain 64-bit one.
#pragma once

namespace tarvo {

__attribute__((weak)) unsigned long current_personality();

inline unsigned long task_personality() { return current_personality ? current_personality() : 0; }

// Personality bits read here.
constexpr unsigned long READ_IMPLIES_EXEC = 0x0400000;
constexpr unsigned long ADDR_COMPAT_LAYOUT = 0x0200000;
constexpr unsigned long ADDR_LIMIT_3GB = 0x8000000;

} // namespace tarvo
