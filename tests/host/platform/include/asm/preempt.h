// Host stand-in: each test thread is a CPU with its own preemption count.
#pragma once

namespace tarvo {

int preempt_count();
void preempt_count_add(int n);
void preempt_count_sub(int n);

} // namespace tarvo
