// Host stand-in: each test thread is a CPU with its own preemption count.
// Inline, as the image's count is, so that code timed on the host pays what
// it pays in the image rather than a call per change.
#pragma once

#include <tarvo/compiler.h>

namespace tarvo_host {

extern __thread int cpu_preempt_depth; // the calling thread's count

} // namespace tarvo_host

namespace tarvo {

__always_inline int preempt_count() { return READ_ONCE(tarvo_host::cpu_preempt_depth); }
__always_inline void preempt_count_add(int n)
{
	tarvo_host::cpu_preempt_depth += n;
	barrier();
}
__always_inline void preempt_count_sub(int n)
{
	barrier();
	tarvo_host::cpu_preempt_depth -= n;
}
// The host has no reschedule hint: each thread is always in step with it.
__always_inline void preempt_count_set(unsigned int count) { tarvo_host::cpu_preempt_depth = static_cast<int>(count); }
__always_inline void set_preempt_need_resched() {}
__always_inline void clear_preempt_need_resched() {}
__always_inline bool test_preempt_need_resched() { return false; }

} // namespace tarvo
