// The host tests' side of the interrupt core (see time_fakes.cpp).
#pragma once

#include <tarvo/interrupt.h>
#include <tarvo/time64.h>

namespace tarvo_time_fakes {

extern unsigned int raised_softirqs; // bit n: softirq n raised since last cleared
extern tarvo::softirq_handler_t softirq_handlers[tarvo::NR_SOFTIRQS];
extern bool hardirq;
// The persistent clock's reading, and what writing it answers.
extern tarvo::timespec64 persistent_time;
extern int persistent_write_result;

} // namespace tarvo_time_fakes
