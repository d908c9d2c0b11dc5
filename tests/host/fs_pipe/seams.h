// What the pipe tests read back from the stand-ins of seams.cpp.
#pragma once

namespace pipe_host {
extern int sigpipes;  // SIGPIPEs the pipe sent its caller
extern bool privileged; // what capable() answers
} // namespace pipe_host
