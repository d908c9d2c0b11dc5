// Host stand-in: stack dumps are counted (irq_fixture.cpp).
#pragma once

namespace tarvo {

void dump_stack();

} // namespace tarvo
