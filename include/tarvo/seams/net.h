// Networking, which does not exist yet: the kernel-object event sockets.
// Weak reference: absent, events are built and numbered but reach no
// listener.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

// Sends one event message ("action@devpath", a NUL, then the variables with
// their NULs) to every listener of the event group: 0 or an error.
__attribute__((weak)) int uevent_sockets_broadcast(const char* msg, size_t len);

} // namespace tarvo
