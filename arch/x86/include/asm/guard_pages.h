// Unmapped pages inside the kernel image mapping, below stacks, so that an
// overflow faults instead of overwriting what lies beneath.
#pragma once

namespace tarvo {

// Unmaps one 4 KiB page of the kernel image mapping, splitting its 2 MiB
// mapping into 4 KiB pages first. Returns false when no table is left.
bool kernel_image_page_unmap(unsigned long address);

// The page below the initial kernel stack.
void init_stack_guard_setup();

} // namespace tarvo
