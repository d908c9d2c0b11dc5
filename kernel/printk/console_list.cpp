// The console list, its lock and its lock-free readers.
//
// Changes happen under the console list lock; printing contexts walk the
// list as readers. A console is unlinked and then every reader that might
// still see it is waited for, before the driver gets its record back.
#include <tarvo/spinlock.h>

#include <asm/processor.h>

#include "internal.h"

namespace tarvo {

console* console_list; // console list lock

static DEFINE_SPINLOCK(console_list_spin);
// Readers inside the list; unregistration waits for zero.
static int console_list_readers;

void console_list_lock() { spin_lock(&console_list_spin); }
void console_list_unlock() { spin_unlock(&console_list_spin); }

int console_srcu_read_lock()
{
	__atomic_fetch_add(&console_list_readers, 1, __ATOMIC_SEQ_CST);
	return 0;
}

void console_srcu_read_unlock(int cookie)
{
	(void)cookie;
	__atomic_fetch_sub(&console_list_readers, 1, __ATOMIC_SEQ_CST);
}

// Waits until no reader that started before the call is inside the list.
void console_list_wait_readers()
{
	while (__atomic_load_n(&console_list_readers, __ATOMIC_SEQ_CST) != 0)
		cpu_relax();
}

} // namespace tarvo
