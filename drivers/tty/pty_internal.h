// The pseudo-terminal drivers and what they ask of devpts.
#pragma once

#include <tarvo/tty.h>

namespace tarvo {

extern tty_driver* ptm_driver;
extern tty_driver* pts_driver;

// Allocates both drivers (not registered); 0 or an error.
[[nodiscard]] int pty_drivers_alloc();
// Creates the pair of index (master returned locked, slave locked against
// opens), or an error pointer.
[[nodiscard]] tty* pty_pair_create(int index);

// devpts: remove the slave's node, the slave tty of a devpts file, give
// the pair's index back.
void pty_devpts_kill(tty* slave);
[[nodiscard]] tty* pty_devpts_tty_of_file(file* filp);
void pty_devpts_release_index(tty* tty);

} // namespace tarvo
