// The host tests' side of the interrupt core (see time_fakes.cpp).
#pragma once

#include <tarvo/interrupt.h>

namespace tarvo_time_fakes {

extern unsigned int raised_softirqs; // bit n: softirq n raised since last cleared
extern tarvo::softirq_handler_t softirq_handlers[tarvo::NR_SOFTIRQS];
extern bool hardirq;

} // namespace tarvo_time_fakes
