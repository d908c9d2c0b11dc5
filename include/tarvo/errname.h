// Symbolic names of error numbers: "-ENOMEM" for -12, "ENOMEM" for 12.
#pragma once

namespace tarvo {

// Null when the number has no name.
const char* errname(int err);

} // namespace tarvo
