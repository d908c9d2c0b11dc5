// The power-management notifier chain: subsystems are told before the
// machine suspends or hibernates and after it is back, and may refuse.
#pragma once

#include <tarvo/notifier.h>

namespace tarvo {

enum pm_event : unsigned long {
  PM_HIBERNATION_PREPARE = 1,
  PM_POST_HIBERNATION = 2,
  PM_SUSPEND_PREPARE = 3,
  PM_POST_SUSPEND = 4,
  PM_RESTORE_PREPARE = 5,
  PM_POST_RESTORE = 6,
};

[[nodiscard]] int register_pm_notifier(notifier_block *nb);
[[nodiscard]] int unregister_pm_notifier(notifier_block *nb);
// Runs the chain for `event`: 0, or the negative error of the notifier that
// stopped it.
int pm_notifier_call_chain(unsigned long event);

} // namespace tarvo
