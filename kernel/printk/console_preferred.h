// The preferred-console table ("console=" and platform entries).
#pragma once

#include <tarvo/console.h>

namespace tarvo {

constexpr int MAX_PREFERRED_CONSOLES = 8;
// "console=" values are formatted into a buffer of this size.
constexpr unsigned int CONSOLE_NAME_PARAM_SIZE = 32;

struct preferred_console {
	char driver_name[16];
	int index;
	char dev_path[32]; // "name:bus.device", until bound to a driver
	bool user_given;   // from the command line rather than the platform
	char* options;
};

extern preferred_console preferred_consoles[MAX_PREFERRED_CONSOLES];
extern int preferred_console_index;

[[nodiscard]] int add_preferred_entry(const char* name, short index, const char* devname, char* options, bool user);
// 0 when an entry enabled the console; -ENOENT when none matched.
[[nodiscard]] int enable_if_preferred(console* con, bool user);
// Runs con->setup under the console lock.
[[nodiscard]] int console_call_setup(console* con, char* options);
// For tests: an empty table.
void preferred_consoles_reset();

} // namespace tarvo
