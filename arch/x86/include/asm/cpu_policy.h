// Boot-time policies of the boot processor: split-lock and bus-lock
// detection, and whether transactional memory (TSX) stays on.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

enum split_lock_mode_t : u32 { SLD_OFF, SLD_WARN, SLD_FATAL, SLD_RATELIMIT };
enum tsx_mode_t : u32 { TSX_CTRL_ENABLE, TSX_CTRL_DISABLE, TSX_CTRL_RTM_ALWAYS_ABORT, TSX_CTRL_NOT_SUPPORTED };

extern split_lock_mode_t split_lock_mode;
extern bool split_lock_model_listed;
extern u64 test_ctrl_saved;
extern unsigned int bus_lock_burst; // locks per second in rate-limit mode
extern u32 split_lock_mitigate;
extern tsx_mode_t tsx_mode;

// During the boot CPU's early identification; `cmdline` is the raw line.
void split_lock_boot_setup(const char* cmdline);
// While the boot CPU is finished.
void tsx_boot_setup(const char* cmdline);
// A secondary CPU follows the boot CPU's TSX choice.
void tsx_secondary_setup();

} // namespace tarvo
