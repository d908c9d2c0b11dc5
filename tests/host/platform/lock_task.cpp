// The host's answers to the sleeping locks' questions about tasks: test
// threads are ordinary (fair) tasks.
#include "../../../kernel/locking/lock_task.h"

namespace tarvo {

bool current_is_rt() { return false; }

} // namespace tarvo
