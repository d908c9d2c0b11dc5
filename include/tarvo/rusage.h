// Resource usage of a task, its thread group or its reaped children, in
// the 144-byte record user space reads.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct task_struct;

struct usage_time {
	s64 seconds;
	s64 microseconds;
};

struct rusage_record {
	usage_time user_time;
	usage_time system_time;
	s64 max_resident_kib;
	s64 unused1[3];
	s64 minor_faults;
	s64 major_faults;
	s64 swaps;
	s64 blocks_read;
	s64 blocks_written;
	s64 messages_sent;
	s64 messages_received;
	s64 signals;
	s64 voluntary_switches;
	s64 involuntary_switches;
};
static_assert(sizeof(rusage_record) == 144);

enum rusage_who : int { RUSAGE_SELF = 0, RUSAGE_CHILDREN = -1, RUSAGE_BOTH = -2, RUSAGE_THREAD = 1 };

void rusage_collect(task_struct* task, int who, rusage_record* record);

} // namespace tarvo
