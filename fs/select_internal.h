// The cores of select and poll, shared by their system calls and tests.
#pragma once

#include <tarvo/ktime.h>
#include <tarvo/types.h>

namespace tarvo {

// When a select or poll call stops waiting: `limited` false waits for ever;
// `zero` never waits; otherwise `at` is the absolute monotonic end.
struct poll_deadline {
	bool limited;
	bool zero;
	ktime_t at;
};

// -EINVAL unless 0 <= seconds and 0 <= nanoseconds <= 999999999.
[[nodiscard]] int poll_deadline_set(poll_deadline* end, s64 seconds, s64 nanoseconds);
[[nodiscard]] int select_core(int n, unsigned long* inp, unsigned long* outp, unsigned long* exp,
			      const poll_deadline& end);
[[nodiscard]] int poll_core(void* ufds, unsigned int nfds, const poll_deadline& end);

// The user's poll record (8 bytes).
struct poll_record {
	s32 fd;
	s16 events;
	s16 revents;
};
static_assert(sizeof(poll_record) == 8);
// Polls records in kernel memory (the core of poll after the copy-in).
[[nodiscard]] int poll_records(poll_record* records, unsigned int count, const poll_deadline& end);

} // namespace tarvo
