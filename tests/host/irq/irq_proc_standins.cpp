// The /proc/irq entries of lines and handlers, for host builds of the
// interrupt core: there is no proc file system here.
#include <tarvo/irqdesc.h>

#include "../../../kernel/irq/internal.h"

namespace tarvo {

void register_irq_dir(unsigned int, irq_desc*) {}
void unregister_irq_dir(unsigned int, irq_desc*) {}
void register_action_dir(unsigned int, irq_action*) {}
void unregister_action_dir(unsigned int, irq_action*) {}

} // namespace tarvo
