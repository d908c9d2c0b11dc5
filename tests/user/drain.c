/* Linked into every test program. Many of them run as the first program,
 * and its exit ends the machine at once: whatever the serial port has not
 * sent yet is lost. So at exit, stdout is flushed and the terminal drained
 * (nothing happens when stdout is not a terminal). */
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

__attribute__((destructor)) static void drain_output_at_exit(void)
{
	fflush(stdout);
	tcdrain(STDOUT_FILENO);
}
