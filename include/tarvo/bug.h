// Assertions that report and continue (WARN) or stop (BUG).
//
// Each assertion leaves an entry in the bug table: what kind it is, which
// taint a warning sets, whether it fires once. How the report is raised is
// the architecture's business (<asm/bug.h>); this header only decides when.
#pragma once

#include <tarvo/compiler.h>

// Flags of a bug-table entry; bits 8-15 carry the taint flag of a warning.
#define BUGFLAG_WARNING (1 << 0)
#define BUGFLAG_ONCE (1 << 1)
#define BUGFLAG_DONE (1 << 2)
#define BUGFLAG_NO_CUT_HERE (1 << 3)
#define BUGFLAG_TAINT(taint) ((taint) << 8)
// Every warning taints the kernel with W (flag 9).
#define BUGFLAG_WARN_TAINT BUGFLAG_TAINT(9)

#include <asm/bug.h>

#define BUG() __BUG_REPORT()

#define BUG_ON(condition)                 \
	do {                              \
		if (unlikely(condition))  \
			BUG();            \
	} while (0)

#define WARN_ON(condition)                                                       \
	({                                                                       \
		bool __ret_warn_on = !!(condition);                              \
		if (unlikely(__ret_warn_on))                                     \
			__WARN_FLAGS(BUGFLAG_WARNING | BUGFLAG_WARN_TAINT);      \
		unlikely(__ret_warn_on);                                         \
	})

#define WARN_ON_ONCE(condition)                                                                \
	({                                                                                     \
		bool __ret_warn_on = !!(condition);                                            \
		if (unlikely(__ret_warn_on))                                                   \
			__WARN_FLAGS(BUGFLAG_WARNING | BUGFLAG_ONCE | BUGFLAG_WARN_TAINT);     \
		unlikely(__ret_warn_on);                                                       \
	})

// A warning with its own text, printed (after the "cut here" line) before
// the report.
#define WARN(condition, format...)                                                           \
	({                                                                                   \
		bool __ret_warn_on = !!(condition);                                          \
		if (unlikely(__ret_warn_on)) {                                               \
			::tarvo::__warn_printk(format);                                      \
			__WARN_FLAGS(BUGFLAG_WARNING | BUGFLAG_NO_CUT_HERE | BUGFLAG_WARN_TAINT); \
		}                                                                            \
		unlikely(__ret_warn_on);                                                     \
	})

#define WARN_ONCE(condition, format...)                                  \
	({                                                               \
		static bool __warned;                                    \
		bool __ret_warn_once = !!(condition);                    \
		if (unlikely(__ret_warn_once && !__warned)) {            \
			__warned = true;                                 \
			WARN(true, format);                              \
		}                                                        \
		unlikely(__ret_warn_once);                               \
	})

namespace tarvo {

struct pt_regs;

void __warn_printk(const char* format, ...) __printf(1, 2);

// One entry of the bug table (section "__bug_table").
struct bug_record {
	s32 bug_addr_disp; // from this field to the trapping instruction
	u16 flags;
	u16 pad;
};

enum bug_trap_type : int {
	BUG_TRAP_TYPE_NONE = 0,
	BUG_TRAP_TYPE_WARN = 1,
	BUG_TRAP_TYPE_BUG = 2,
};

// What the trap handler asks when a bug trap fires at bug_addr.
bug_trap_type report_bug(unsigned long bug_addr, pt_regs* regs);
const bug_record* find_bug_entry(unsigned long bug_addr);
inline unsigned long bug_addr(const bug_record* bug)
{
	return reinterpret_cast<unsigned long>(&bug->bug_addr_disp) + static_cast<long>(bug->bug_addr_disp);
}
// Lets every once-only warning fire once more.
void bug_clear_once();

} // namespace tarvo
