// Host stand-ins for the services the resizable hash table uses: a work
// runner the test drives (or a background worker thread), a seeded random
// source and a yielding reschedule point.
#pragma once

namespace rht_host {

// Runs queued work items until none is left; returns how many ran.
int run_queued_work();
// Items queued and not yet run.
int queued_work();
// While started, a thread runs queued work as it arrives.
void start_worker();
void stop_worker();

} // namespace rht_host
