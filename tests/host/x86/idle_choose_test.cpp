// The idle routine a processor gets: the "idle=" override, an installed
// routine, MWAIT with its extensions and C1 sub-states, the MONITOR and AMD
// C1E bugs, and TDX guests.
#include <gtest/gtest.h>

#include <asm/idle.h>

using namespace tarvo;

namespace {

struct idle_row {
	const char* what;
	idle_facts facts;
	idle_choice choice;
};

// Facts in field order: override, installed, threads per core, mwait,
// monitor bug, C1E bug, CPUID 5 ECX, EDX, TDX guest.
const idle_row idle_rows[] = {
	{ "poll wins over everything", { IDLE_POLL, true, 2, true, false, false, 0, 0x20, false }, idle_choice::poll },
	{ "installed routine kept", { IDLE_NO_OVERRIDE, true, 1, true, false, false, 0, 0x20, false },
	  idle_choice::keep },
	{ "mwait without extensions", { IDLE_NO_OVERRIDE, false, 1, true, false, false, 0, 0, false },
	  idle_choice::mwait },
	{ "mwait with C1 sub-states", { IDLE_NO_OVERRIDE, false, 1, true, false, false, 3, 0x10, false },
	  idle_choice::mwait },
	{ "extensions without C1 sub-states (QEMU)", { IDLE_NO_OVERRIDE, false, 1, true, false, false, 3, 0x0f, false },
	  idle_choice::halt },
	{ "halt option on an MWAIT CPU", { IDLE_HALT, false, 1, true, false, false, 0, 0x20, false },
	  idle_choice::halt },
	{ "nomwait option", { IDLE_NOMWAIT, false, 1, true, false, false, 0, 0x20, false }, idle_choice::halt },
	{ "monitor bug", { IDLE_NO_OVERRIDE, false, 1, true, true, false, 0, 0x20, false }, idle_choice::halt },
	{ "AMD C1E bug", { IDLE_NO_OVERRIDE, false, 1, true, false, true, 0, 0x20, false }, idle_choice::halt },
	{ "no MWAIT", { IDLE_NO_OVERRIDE, false, 1, false, false, false, 0, 0x20, false }, idle_choice::halt },
	{ "TDX guest", { IDLE_NO_OVERRIDE, false, 1, false, false, false, 0, 0, true }, idle_choice::tdx_halt },
	{ "TDX guest with usable MWAIT", { IDLE_NO_OVERRIDE, false, 1, true, false, false, 0, 0, true },
	  idle_choice::mwait },
};

TEST(IdleChoose, Table)
{
	for (const idle_row& row : idle_rows)
		EXPECT_EQ(idle_routine_choose(row.facts), row.choice) << row.what;
}

} // namespace
