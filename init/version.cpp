// The identity of this build, printed as the first line of the log.
#include <tarvo/compile.h>
#include <tarvo/start.h>

namespace tarvo {

const char tarvo_banner[] = "Tarvo version 6.12.112 (" TARVO_COMPILE_BY "@" TARVO_COMPILE_HOST ") (" TARVO_COMPILER
			    ", " TARVO_LINKER ") #0 SMP " TARVO_COMPILE_TIME "\n";

} // namespace tarvo
