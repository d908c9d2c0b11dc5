// Processor check of the real-mode setup: level, vendor fix-ups and the
// feature words the kernel requires.
#include "boot.h"

#include "../compressed/boot_string.h"
#include "../compressed/cmdline.h"

namespace tarvo::setup {

int cpu_level_found;

namespace {

constexpr int NCAPINTS = 22;
constexpr u32 X86_EFLAGS_AC = 1 << 18;
constexpr u32 X86_EFLAGS_ID = 1 << 21;

struct cpu_features {
	int level;
	int family;
	int model;
	u32 flags[NCAPINTS];
};

cpu_features cpu;
u32 cpu_vendor[3];

// Required bits: word 0 = CPUID 1 EDX, word 1 = CPUID 0x80000001 EDX (lm).
constexpr u32 req_flags[NCAPINTS] = {0x07008161, 0x20000000};
constexpr int REQUIRED_LEVEL = 64;

struct feature_name {
	u8 word;
	u8 bit;
	const char* name;
};

const feature_name feature_names[] = {
	{0, 0, "fpu"}, {0, 5, "msr"}, {0, 6, "pae"}, {0, 8, "cx8"}, {0, 15, "cmov"},
	{0, 24, "fxsr"}, {0, 25, "sse"}, {0, 26, "sse2"}, {1, 29, "lm"}, {3, 20, "nopl"},
	{21, 31, nullptr},
};

void cpuid_count(u32 id, u32 count, u32* a, u32* b, u32* c, u32* d)
{
	asm volatile("cpuid" : "=a"(*a), "=b"(*b), "=c"(*c), "=d"(*d) : "0"(id), "2"(count));
}

void cpuid(u32 id, u32* a, u32* b, u32* c, u32* d) { cpuid_count(id, 0, a, b, c, d); }

bool flag_is_changeable(u32 flag)
{
	u32 f0, f1;
	asm volatile("pushfl; pushfl; popl %0; movl %0, %1; xorl %2, %1; pushl %1; popfl;"
		     "pushfl; popl %1; popfl"
		     : "=&r"(f0), "=&r"(f1)
		     : "ri"(flag));
	return ((f0 ^ f1) & flag) != 0;
}

bool has_fpu()
{
	u16 fcw = 0xffff, fsw = 0xffff;
	unsigned long cr0;
	asm volatile("movl %%cr0, %0" : "=r"(cr0));
	if (cr0 & (4 | 8)) { // EM | TS
		cr0 &= ~(4ul | 8ul);
		asm volatile("movl %0, %%cr0" : : "r"(cr0));
	}
	asm volatile("fninit; fnstsw %0; fnstcw %1" : "+m"(fsw), "+m"(fcw));
	return fsw == 0 && (fcw & 0x103f) == 0x003f;
}

void get_cpuflags()
{
	if (has_fpu())
		cpu.flags[0] |= 1; // fpu
	if (!flag_is_changeable(X86_EFLAGS_ID))
		return;

	u32 max_intel_level, ignored;
	cpuid(0, &max_intel_level, &cpu_vendor[0], &cpu_vendor[2], &cpu_vendor[1]);
	if (max_intel_level >= 1 && max_intel_level <= 0xffff) {
		u32 tfms;
		cpuid(1, &tfms, &ignored, &cpu.flags[4], &cpu.flags[0]);
		cpu.level = (tfms >> 8) & 15;
		cpu.family = cpu.level;
		cpu.model = (tfms >> 4) & 15;
		if (cpu.level >= 6)
			cpu.model += ((tfms >> 16) & 0xf) << 4;
	}
	if (max_intel_level >= 0x7)
		cpuid_count(0x7, 0, &ignored, &ignored, &cpu.flags[16], &ignored);

	u32 max_amd_level;
	cpuid(0x80000000, &max_amd_level, &ignored, &ignored, &ignored);
	if (max_amd_level >= 0x80000001 && max_amd_level <= 0x8000ffff)
		cpuid(0x80000001, &ignored, &ignored, &cpu.flags[6], &cpu.flags[1]);
	if (max_amd_level >= 0x8000001f) {
		u32 ebx;
		cpuid(0x8000001f, &ignored, &ebx, &ignored, &ignored);
		if (ebx & (1u << 31))
			cpu.flags[8] |= 1 << 4;
	}
}

void check_cpuflags(u32* err_flags, int* err_count)
{
	*err_count = 0;
	for (int i = 0; i < NCAPINTS; i++) {
		err_flags[i] = req_flags[i] & ~cpu.flags[i];
		if (err_flags[i])
			(*err_count)++;
	}
}

bool is_vendor(const char* v) { return !__builtin_memcmp(cpu_vendor, v, 12); }

void read_msr(u32 msr, u32* lo, u32* hi) { asm volatile("rdmsr" : "=a"(*lo), "=d"(*hi) : "c"(msr)); }
void write_msr(u32 msr, u32 lo, u32 hi) { asm volatile("wrmsr" : : "c"(msr), "a"(lo), "d"(hi)); }

// Vendors whose parts hide required features behind a model-specific register.
void vendor_fixups(u32* err_flags, int* err_count)
{
	bool only_word0 = true;
	for (int i = 1; i < NCAPINTS; i++)
		only_word0 = only_word0 && !err_flags[i];
	if (!only_word0)
		return;

	u32 lo, hi, ignored;
	if (is_vendor("AuthenticAMD") && err_flags[0] == ((1u << 25) | (1u << 26))) {
		read_msr(0xc0010015, &lo, &hi);
		write_msr(0xc0010015, lo & ~(1u << 15), hi);
		// Only leaf 1 again: a full re-read would also reset the level
		// that long mode raised to 64.
		cpuid(1, &ignored, &ignored, &cpu.flags[4], &cpu.flags[0]);
	} else if (is_vendor("CentaurHauls") && err_flags[0] == (1u << 8) && cpu.model >= 6) {
		read_msr(0x1107, &lo, &hi);
		write_msr(0x1107, lo | (1u << 1) | (1u << 7), hi);
		cpu.flags[0] |= 1u << 8;
	} else if (is_vendor("GenuineTMx86")) {
		read_msr(0x80860004, &lo, &hi);
		write_msr(0x80860004, ~0u, hi);
		cpuid(1, &ignored, &ignored, &ignored, &cpu.flags[0]);
		write_msr(0x80860004, lo, hi);
	} else if (is_vendor("GenuineIntel") && cpu.family == 6 && (cpu.model == 9 || cpu.model == 13) &&
		   err_flags[0] == (1u << 6)) {
		if (!cmdline_in_low_memory() || boot::find_option_word("forcepae")) {
			puts("WARNING: Forcing PAE in CPU flags\n");
			cpu.flags[0] |= 1u << 6;
		} else {
			puts("WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\n");
		}
	}
	check_cpuflags(err_flags, err_count);
}

const char* cpu_name(int level)
{
	static char buf[8];
	if (level == 64)
		return "x86-64";
	if (level == 15)
		level = 6;
	sprintf(buf, "i%d86", level);
	return buf;
}

void show_cap_strs(const u32* err_flags)
{
	for (int i = 0; i < NCAPINTS; i++) {
		for (int j = 0; j < 32; j++) {
			if (!(err_flags[i] & (1u << j)))
				continue;
			const char* name = nullptr;
			for (const feature_name& f : feature_names) {
				if (f.word == i && f.bit == j)
					name = f.name;
			}
			if (name)
				printf("%s ", name);
			else
				printf("%d:%d ", i, j);
		}
	}
}

} // namespace

int validate_cpu()
{
	__builtin_memset(&cpu, 0, sizeof(cpu));
	cpu.level = 3;
	if (flag_is_changeable(X86_EFLAGS_AC))
		cpu.level = 4;
	get_cpuflags();

	u32 err_flags[NCAPINTS];
	int err_count;
	check_cpuflags(err_flags, &err_count);
	if (cpu.flags[1] & (1u << 29))
		cpu.level = 64;
	if (err_flags[0])
		vendor_fixups(err_flags, &err_count);
	cpu_level_found = cpu.level;

	if (cpu.level < REQUIRED_LEVEL) {
		printf("This kernel requires an %s CPU, ", cpu_name(REQUIRED_LEVEL));
		printf("but only detected an %s CPU.\n", cpu_name(cpu.level));
		return -1;
	}
	if (err_count) {
		puts("This kernel requires the following features not present on the CPU:\n");
		show_cap_strs(err_flags);
		putchar('\n');
		return -1;
	}
	return 0;
}

} // namespace tarvo::setup
