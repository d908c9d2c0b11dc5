// The host side of workqueue tests and benchmarks: worker threads are
// std::threads that play kernel threads (each a task of the platform
// layer), and a timer thread advances jiffies every 10 ms and fires the
// timers that expired, with interrupts "off" on that thread.
#pragma once

namespace wq_host {

// Starts the timer thread and the workqueue core (pools, system
// workqueues, first workers); once per process.
void start();
long dumps();
long threads_made();

} // namespace wq_host
