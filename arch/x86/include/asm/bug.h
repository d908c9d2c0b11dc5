// How an x86 kernel raises a warning or a bug: a UD2 instruction and an
// entry in the bug table that names it. The invalid-opcode handler asks
// report_bug() what the trap means; a warning then resumes after the UD2.
#pragma once

#include <tarvo/types.h>

#define __BUG_ENTRY                                  \
	".pushsection __bug_table,\"aw\"\n"          \
	"\t.balign 4\n"                              \
	"2:\t.long 1b - 2b\n"                        \
	"\t.word %c[bug_flags]\n"                    \
	"\t.word 0\n"                                \
	".popsection\n"

#define __WARN_FLAGS(flags) asm volatile("1:\tud2\n" __BUG_ENTRY : : [bug_flags] "i"(flags) : "memory")

#define __BUG_REPORT()                                                                 \
	do {                                                                           \
		asm volatile("1:\tud2\n" __BUG_ENTRY : : [bug_flags] "i"(0) : "memory"); \
		__builtin_unreachable();                                               \
	} while (0)
