// The ACPI core, which does not exist yet: it is told the SCI's routing.
// A weak reference: absent, nothing listens for the SCI.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

__attribute__((weak)) void acpi_sci_set(u32 irq, u16 trigger, u16 polarity);

} // namespace tarvo
