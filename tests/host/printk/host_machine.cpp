// Host stand-in for the machine operations under restart, halt and
// power-off: a test process that reaches one ends with a status that
// names it, so that death tests can tell them apart; a restart also says
// which reboot mode it was given.
#include <cstdio>
#include <cstdlib>

#include <tarvo/reboot.h>
#include <tarvo/smp.h>

namespace tarvo {

void machine_restart(const char*)
{
	std::fflush(stderr);
	std::_Exit(71);
}

void machine_emergency_restart()
{
	std::fprintf(stderr, "emergency restart in reboot mode %d\n", static_cast<int>(reboot_mode));
	std::fflush(stderr);
	std::_Exit(72);
}

void machine_halt()
{
	std::fflush(stderr);
	std::_Exit(73);
}

// One CPU: nobody else to stop.
void smp_stop_others(bool) {}

void machine_power_off()
{
	std::fflush(stderr);
	std::_Exit(74);
}

} // namespace tarvo
