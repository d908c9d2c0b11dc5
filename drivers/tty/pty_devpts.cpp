// What pseudo terminals ask of devpts, which this system does not have
// yet: no slave nodes exist, so a slave is never found by its file and
// opening the peer of a master fails; there is no index to give back.
#include <tarvo/tty.h>

#include "pty_internal.h"
#include "tty_internal.h"

namespace tarvo {

void pty_devpts_kill(tty*) {}
tty* pty_devpts_tty_of_file(file*) { return nullptr; }
void pty_devpts_release_index(tty*) {}
int tty_open_peer_ioctl(tty*, int) { return -EIO; }

} // namespace tarvo
