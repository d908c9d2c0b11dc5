// The common clock framework, which does not exist yet: what the
// formatter's %pC reads. A weak reference: absent, the form prints the
// clock's address.
#pragma once

namespace tarvo {

struct clk;

__attribute__((weak)) const char* __clk_get_name(const clk* c);

} // namespace tarvo
