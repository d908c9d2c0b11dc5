// The processor signature word of CPUID leaf 1 (EAX): stepping in bits 0-3,
// model 4-7, family 8-11, extended model 16-19, extended family 20-27.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

unsigned int x86_family(unsigned int sig);
unsigned int x86_model(unsigned int sig);
unsigned int x86_stepping(unsigned int sig);

} // namespace tarvo
