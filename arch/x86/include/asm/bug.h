// How the kernel raises a warning or a bug: through the report functions of
// the failure-report code, with the place of the assertion.
#pragma once

namespace tarvo {

void __warn_report(const char* file, int line, unsigned int flags);
[[noreturn]] void __bug_report(const char* file, int line);

} // namespace tarvo

#define __WARN_FLAGS(flags) ::tarvo::__warn_report(__FILE__, __LINE__, (flags))
#define __BUG_REPORT() ::tarvo::__bug_report(__FILE__, __LINE__)
