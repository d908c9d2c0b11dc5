// Completions: a counted event that tasks wait for.
//
// `done` counts completions not yet consumed; complete_all sets it to the
// "completed for everyone" value, which waits never consume. A completion
// lives in its user's record; after complete_all it stays done until the
// user initialises it again.
#pragma once

#include <tarvo/swait.h>

namespace tarvo {

constexpr unsigned int COMPLETION_ALL = 0xFFFFFFFFu;

struct completion {
	unsigned int done; // guarded by wait.lock
	swait_queue_head wait;
};

#define COMPLETION_INITIALIZER(work) { 0, __SWAIT_QUEUE_HEAD_INITIALIZER((work).wait) }
#define DECLARE_COMPLETION(work) ::tarvo::completion work = COMPLETION_INITIALIZER(work)

inline void init_completion(completion* x)
{
	x->done = 0;
	__init_swait_queue_head(&x->wait);
}

void complete(completion* x);
void complete_on_current_cpu(completion* x);
void complete_all(completion* x);

[[nodiscard]] bool try_wait_for_completion(completion* x);
[[nodiscard]] bool completion_done(completion* x);

void wait_for_completion(completion* x);
void wait_for_completion_io(completion* x);
// Remaining ticks (at least 1) when completed, 0 on time-out.
[[nodiscard]] unsigned long wait_for_completion_timeout(completion* x, unsigned long timeout);
[[nodiscard]] unsigned long wait_for_completion_io_timeout(completion* x, unsigned long timeout);
// 0, or -ERESTARTSYS when a signal the state sees cut the wait short.
[[nodiscard]] int wait_for_completion_interruptible(completion* x);
[[nodiscard]] long wait_for_completion_interruptible_timeout(completion* x, unsigned long timeout);
[[nodiscard]] int wait_for_completion_killable(completion* x);
[[nodiscard]] long wait_for_completion_killable_timeout(completion* x, unsigned long timeout);
[[nodiscard]] int wait_for_completion_state(completion* x, unsigned int state);

} // namespace tarvo
