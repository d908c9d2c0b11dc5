// How an x86 kernel raises a warning or a bug: an entry in the bug table
// that names the trapping instruction.
//
// The trap is UD2, which the invalid-opcode handler turns into
// report_bug(). Until that handler is part of the image, the entry names
// an instruction that loads the entry's address, and the report is called
// directly with it.
#pragma once

#include <tarvo/types.h>

// Set once the invalid-opcode handler reports bug traps.
#define ARCH_BUG_TRAP_HANDLED 0

namespace tarvo {

struct bug_record;
void __report_bug_entry(const bug_record* entry);
[[noreturn]] void __report_bug_entry_fatal(const bug_record* entry);

} // namespace tarvo

#define __BUG_ENTRY(flags)                           \
	".pushsection __bug_table,\"aw\"\n"          \
	"\t.balign 4\n"                              \
	"2:\t.long 1b - 2b\n"                        \
	"\t.word %c[bug_flags]\n"                    \
	"\t.word 0\n"                                \
	".popsection\n"

#if ARCH_BUG_TRAP_HANDLED

#define __WARN_FLAGS(flags)                                                                  \
	asm volatile("1:\tud2\n" __BUG_ENTRY(flags) : : [bug_flags] "i"(flags) : "memory")

#define __BUG_REPORT()                                                                        \
	do {                                                                                  \
		asm volatile("1:\tud2\n" __BUG_ENTRY(0) : : [bug_flags] "i"(0) : "memory");   \
		__builtin_unreachable();                                                      \
	} while (0)

#else

#define __BUG_ENTRY_ADDRESS(flags)                                                   \
	({                                                                           \
		const ::tarvo::bug_record* __bug_entry;                              \
		asm volatile("1:\n" __BUG_ENTRY(flags) "\tlea 2b(%%rip), %[entry]\n" \
			     : [entry] "=r"(__bug_entry)                              \
			     : [bug_flags] "i"(flags));                               \
		__bug_entry;                                                         \
	})

#define __WARN_FLAGS(flags) ::tarvo::__report_bug_entry(__BUG_ENTRY_ADDRESS(flags))
#define __BUG_REPORT() ::tarvo::__report_bug_entry_fatal(__BUG_ENTRY_ADDRESS(0))

#endif
