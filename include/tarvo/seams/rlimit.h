// What address spaces ask of the process subsystem that does not exist yet:
// the current task's resource limits and personality. Weak references; absent, every limit is unlimited and the
// personality is the plain 64-bit one.
#pragma once

namespace tarvo {

constexpr unsigned long RLIM_INFINITY = ~0UL;

enum rlimit_resource : int {
	RLIMIT_FSIZE = 1,
	RLIMIT_DATA = 2,
	RLIMIT_STACK = 3,
	RLIMIT_NOFILE = 7,
	RLIMIT_MEMLOCK = 8,
	RLIMIT_AS = 9,
	RLIMIT_SIGPENDING = 11,
};

struct rlimit_pair {
	unsigned long cur;
	unsigned long max;
};

__attribute__((weak)) rlimit_pair current_rlimit(int resource);
__attribute__((weak)) unsigned long current_personality();

inline rlimit_pair task_rlimit(int resource)
{
	return current_rlimit ? current_rlimit(resource) : rlimit_pair{RLIM_INFINITY, RLIM_INFINITY};
}
inline unsigned long task_personality() { return current_personality ? current_personality() : 0; }

// Personality bits read here.
constexpr unsigned long READ_IMPLIES_EXEC = 0x0400000;
constexpr unsigned long ADDR_COMPAT_LAYOUT = 0x0200000;
constexpr unsigned long ADDR_LIMIT_3GB = 0x8000000;


} // namespace tarvo
