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

// Taints are logged, so that tests can see them.
void add_taint(unsigned int flag, bool)
{
	x86_host::text += "<taint " + std::to_string(flag) + ">\n";
}

struct boot_params boot_params;
char boot_command_line[COMMAND_LINE_SIZE];
extern "C" u8 smap_in_force;
u8 smap_in_force;

void show_regs(pt_regs*) { x86_host::text += "<regs>\n"; }

bool e820_ram_responds(u64 phys) { return phys + sizeof(u64) <= x86_host::ram_end; }

} // namespace tarvo

namespace x86_host {

std::map<std::pair<tarvo::u32, tarvo::u32>, tarvo::cpuid_regs>& table_cpuid()
{
	static std::map<std::pair<tarvo::u32, tarvo::u32>, tarvo::cpuid_regs> leaves;
	return leaves;
}

std::map<tarvo::u32, tarvo::u64>& table_msrs()
{
	static std::map<tarvo::u32, tarvo::u64> msrs;
	return msrs;
}

namespace {

void table_cpuid_read(tarvo::u32 leaf, tarvo::u32 sub, tarvo::cpuid_regs* out)
{
	auto it = table_cpuid().find({leaf, sub});
	*out = it == table_cpuid().end() ? tarvo::cpuid_regs{} : it->second;
}

int table_read_msr(tarvo::u32 msr, tarvo::u64* v)
{
	auto it = table_msrs().find(msr);
	*v = it == table_msrs().end() ? 0 : it->second;
	return it == table_msrs().end() ? -5 : 0;
}

int table_write_msr(tarvo::u32 msr, tarvo::u64 v)
{
	table_msrs()[msr] = v;
	return 0;
}

bool no_rdrand(unsigned long*) { return false; }
void no_cr4(unsigned long, unsigned long) {}
unsigned long flags_reset() { return 2; }

const tarvo::cpu_probe_ops probe = {table_cpuid_read, table_read_msr, table_write_msr, no_rdrand, no_cr4, flags_reset};

} // namespace

const tarvo::cpu_probe_ops* table_probe() { return &probe; }

} // namespace x86_host
