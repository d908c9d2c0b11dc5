// Shared between the FPU core, its boot set-up and the XSAVE component
// selection.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

// The feature-disable value of a buffer before any dynamic feature is on.
extern u64 fpu_initial_xfd;

void fpu_xfd_write(u64 value);
// Resets the running task's record to the defaults of the current sizes.
void fpu_state_reset_current();
// Picks the save instruction: XSAVES, XSAVEC, XSAVEOPT, XSAVE, the first
// the processor has.
void fpu_save_instruction_choose();

} // namespace tarvo
