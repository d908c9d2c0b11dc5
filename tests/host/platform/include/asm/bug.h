// Host stand-in: warnings and bugs are counted and reported by the platform
// layer (tarvo_host::warnings()); a bug aborts the test.
#pragma once

namespace tarvo {

void __warn_report(const char* file, int line, unsigned int flags);
[[noreturn]] void __bug_report(const char* file, int line);

} // namespace tarvo

#define __WARN_FLAGS(flags) ::tarvo::__warn_report(__FILE__, __LINE__, (flags))
#define __BUG_REPORT() ::tarvo::__bug_report(__FILE__, __LINE__)
