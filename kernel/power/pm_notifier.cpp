// The power-management notifier chain.
#include <tarvo/suspend.h>

namespace tarvo {

static BLOCKING_NOTIFIER_HEAD(pm_chain_head);

int register_pm_notifier(notifier_block *nb) {
  return blocking_notifier_chain_register(&pm_chain_head, nb);
}

int unregister_pm_notifier(notifier_block *nb) {
  return blocking_notifier_chain_unregister(&pm_chain_head, nb);
}

int pm_notifier_call_chain(unsigned long event) {
  return notifier_to_errno(
      blocking_notifier_call_chain(&pm_chain_head, event, nullptr));
}

} // namespace tarvo
