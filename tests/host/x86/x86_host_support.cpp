// Host stand-ins for the kernel services the x86 code under test calls:
// printing goes into a buffer the tests read; panic throws back to the test
// and counts (no caller tested relies on panic returning).
#include "x86_host_support.h"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>

#include <asm/e820.h>
#include <asm/extable.h>
#include <asm/setup.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/sprintf.h>

namespace x86_host {

static std::string text;
static int panic_count;
static std::string panic_message;
static unsigned long long ram_end = ~0ULL;

std::string& log() { return text; }
void log_clear() { text.clear(); }
int panics() { return panic_count; }
const std::string& last_panic() { return panic_message; }
void ram_responds_below(unsigned long long end) { ram_end = end; }

} // namespace x86_host

namespace tarvo {

// Weak: a host build of the kernel log, when linked in, takes over.
__attribute__((weak)) int vprintk(const char* format, va_list args)
{
	char buf[1024];
	int n = vsnprintf(buf, sizeof(buf), format, args);
	// Drop the level marker, keep the text.
	const char* p = buf;
	while (p[0] == '\001' && p[1])
		p += 2;
	x86_host::text += p;
	return n;
}

__attribute__((weak)) int _printk(const char* format, ...)
{
	va_list args;
	va_start(args, format);
	int n = vprintk(format, args);
	va_end(args);
	return n;
}

// Takes the place of the kernel's panic, which would end the test process.
void panic(const char* format, ...)
{
	char message[256];
	va_list args;
	va_start(args, format);
	vsnprintf(message, sizeof(message), format, args);
	va_end(args);
	x86_host::panic_count++;
	x86_host::panic_message = message;
	throw std::runtime_error(message);
}

struct boot_params boot_params;
char boot_command_line[COMMAND_LINE_SIZE];
extern "C" u8 smap_in_force;
u8 smap_in_force;

void show_regs(pt_regs*) { x86_host::text += "<regs>\n"; }

bool e820_ram_responds(u64 phys) { return phys + sizeof(u64) <= x86_host::ram_end; }

} // namespace tarvo
