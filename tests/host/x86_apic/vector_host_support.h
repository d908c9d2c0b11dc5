// The vector domain's host surroundings: per-CPU vector tables, a local
// APIC that records what the vector code asks, and the cleanup lists.
#pragma once

#include <tarvo/types.h>

namespace vector_host {

tarvo::u32 apicid_of(unsigned int cpu);
void irr_set(unsigned int vector, bool pending);
unsigned int cleanups_queued(unsigned int cpu);
// Runs a CPU's cleanup list under the vector lock; true when a record stayed.
bool run_cleanup(unsigned int cpu, bool check_irr);
void reset();

} // namespace vector_host
