// What the queued spinlock's contended path asks of the architecture: the
// CPU whose queue nodes a waiter uses, and whether to fall back to plain
// test-and-set spinning (under a hypervisor a queued waiter whose vCPU is
// descheduled would stall everyone queued behind it).
#pragma once

#include <asm/smp.h>

namespace tarvo {

extern bool virt_spinlock_key; // set at boot when running under a hypervisor

inline unsigned int lock_queue_cpu() { return raw_smp_processor_id(); }
inline bool lock_tas_fallback() { return READ_ONCE(virt_spinlock_key); }

} // namespace tarvo
