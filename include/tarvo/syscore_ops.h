// System-core operations: core pieces (interrupt controllers, timers,
// machine-check state) saved after every device is suspended and restored
// before any is resumed, with interrupts off on the last running CPU.
#pragma once

#include <tarvo/list.h>

namespace tarvo {

struct syscore_ops {
	list_links node;
	int (*suspend)();
	void (*resume)();
	void (*shutdown)();
};

void register_syscore_ops(syscore_ops* ops);
void unregister_syscore_ops(syscore_ops* ops);
// Suspends newest first; a failure resumes the ones already suspended.
[[nodiscard]] int syscore_suspend();
void syscore_resume();
void syscore_shutdown();

} // namespace tarvo
