// Resource limits: sixteen (soft, hard) pairs kept in each thread group's
// signal record, copied to a new process at fork. All ones is unlimited.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct task_struct;

constexpr unsigned long RLIM_INFINITY = ~0UL;
constexpr unsigned int RLIM_NLIMITS = 16;

enum rlimit_resource : int {
	RLIMIT_CPU = 0,
	RLIMIT_FSIZE = 1,
	RLIMIT_DATA = 2,
	RLIMIT_STACK = 3,
	RLIMIT_CORE = 4,
	RLIMIT_RSS = 5,
	RLIMIT_NPROC = 6,
	RLIMIT_NOFILE = 7,
	RLIMIT_MEMLOCK = 8,
	RLIMIT_AS = 9,
	RLIMIT_LOCKS = 10,
	RLIMIT_SIGPENDING = 11,
	RLIMIT_MSGQUEUE = 12,
	RLIMIT_NICE = 13,
	RLIMIT_RTPRIO = 14,
	RLIMIT_RTTIME = 15,
};

struct rlimit_pair {
	unsigned long cur;
	unsigned long max;
};

struct rlimit_set {
	rlimit_pair pair[RLIM_NLIMITS];
};

// What the first process starts with (start-up sets the process and
// pending-signal counts from the thread limit); every other process
// inherits its parent's.
constexpr unsigned long RLIMIT_TASKS_DEFAULT = 63535; // processes and queued signals per user
constexpr rlimit_set initial_rlimits = {{
	{RLIM_INFINITY, RLIM_INFINITY},		      // cpu time
	{RLIM_INFINITY, RLIM_INFINITY},		      // file size
	{RLIM_INFINITY, RLIM_INFINITY},		      // data size
	{8UL << 20, RLIM_INFINITY},		      // stack size
	{0, RLIM_INFINITY},			      // core file size
	{RLIM_INFINITY, RLIM_INFINITY},		      // resident set
	{RLIMIT_TASKS_DEFAULT, RLIMIT_TASKS_DEFAULT}, // processes
	{1024, 4096},				      // open files
	{8UL << 20, 8UL << 20},			      // locked memory
	{RLIM_INFINITY, RLIM_INFINITY},		      // address space
	{RLIM_INFINITY, RLIM_INFINITY},		      // file locks
	{RLIMIT_TASKS_DEFAULT, RLIMIT_TASKS_DEFAULT}, // pending signals
	{819200, 819200},			      // message-queue bytes
	{0, 0},					      // nice priority
	{0, 0},					      // real-time priority
	{RLIM_INFINITY, RLIM_INFINITY},		      // real-time timeout
}};

// The calling task's limit for one resource.
[[nodiscard]] rlimit_pair task_rlimit(int resource);

// Reads (old) and/or replaces (new) one limit of task's thread group:
// 0, -EINVAL for a bad resource or soft above hard, -EPERM for a refused
// raise of the hard limit.
[[nodiscard]] int rlimit_do(task_struct* task, unsigned int resource, const rlimit_pair* new_pair,
			    rlimit_pair* old_pair);

} // namespace tarvo
