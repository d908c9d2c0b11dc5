/* The first user program: one line on the console, then exit. */
#include <string.h>
#include <unistd.h>

int main(void)
{
	static const char line[] = "hello from the first user program\n";
	if (write(1, line, strlen(line)) != (ssize_t)strlen(line))
		return 1;
	return 0;
}
