// The test's arena of user frames (frames.cpp) and its counters.
#pragma once

#include "../../../mm/user_frames.h"

namespace frames_test {

long live_pages();
long live_tables();
// The nth frame or table allocation from now fails (0: none).
void fail_frame_allocation(unsigned long nth);

} // namespace frames_test
