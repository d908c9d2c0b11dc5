// Architecture set-up on the boot CPU.
#include <asm/setup.h>
#include <tarvo/cmdline.h>
#include <tarvo/string.h>

namespace tarvo {

int early_console_option(const char* value);

// Applies the early console option of the command line. The general
// early-parameter pass replaces this scan once boot parameters are tables.
static void early_console_from_command_line()
{
	static char copy[COMMAND_LINE_SIZE];
	(void)strscpy(copy, boot_command_line, sizeof(copy)); // same size: never cut
	char* args = copy;
	while (*args) {
		char* param;
		char* value;
		args = next_arg(args, &param, &value);
		if (!strcmp(param, "earlyprintk"))
			early_console_option(value);
	}
}

char* arch_setup()
{
	early_console_from_command_line();
	return boot_command_line;
}

} // namespace tarvo
