// Host stand-in: stack dumps are counted (wq_host.cpp).
#pragma once

namespace tarvo {

void dump_stack();

} // namespace tarvo
