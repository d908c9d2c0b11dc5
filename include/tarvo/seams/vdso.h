// The user-visible time data read by the virtual shared object, which is
// not built yet. A weak reference: absent, timekeeping publishes nothing
// there.
#pragma once

namespace tarvo {

struct tk_state;

__attribute__((weak)) void vdso_update_time_data(const tk_state* tk);

} // namespace tarvo
