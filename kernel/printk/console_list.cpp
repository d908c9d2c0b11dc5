// The console list, its lock and its lock-free readers.
//
// Changes happen under the console list lock; printing contexts walk the
// list as readers of a sleepable RCU domain (printing may sleep). A console
// is unlinked and then every reader that might still see it is waited for,
// before the driver gets its record back.
#include <tarvo/mutex.h>
#include <tarvo/srcu.h>

#include "internal.h"

namespace tarvo {

console* console_list; // console list lock

// A sleeping lock: unregistration waits for readers while holding it.
static DEFINE_MUTEX(console_list_mutex);
DEFINE_STATIC_SRCU(console_srcu);

void console_list_lock() { mutex_lock(&console_list_mutex); }
void console_list_unlock() { mutex_unlock(&console_list_mutex); }

int console_srcu_read_lock() { return srcu_read_lock(&console_srcu); }

void console_srcu_read_unlock(int cookie) { srcu_read_unlock(&console_srcu, cookie); }

// Waits until no reader that started before the call is inside the list.
void console_list_wait_readers() { synchronize_srcu(&console_srcu); }

} // namespace tarvo
