// Assertions that report and continue (WARN) or stop (BUG).
//
// How a report is raised is the architecture's business (<asm/bug.h>); this
// header only decides when.
#pragma once

#include <tarvo/compiler.h>
#include <asm/bug.h>

// Flags of a bug-table entry.
#define BUGFLAG_WARNING (1 << 0)
#define BUGFLAG_ONCE (1 << 1)
#define BUGFLAG_DONE (1 << 2)
#define BUGFLAG_NO_CUT_HERE (1 << 3)

#define BUG() __BUG_REPORT()

#define BUG_ON(condition)                 \
	do {                              \
		if (unlikely(condition))  \
			BUG();            \
	} while (0)

#define WARN_ON(condition)                                  \
	({                                                  \
		bool __ret_warn_on = !!(condition);         \
		if (unlikely(__ret_warn_on))                \
			__WARN_FLAGS(BUGFLAG_WARNING);      \
		unlikely(__ret_warn_on);                    \
	})

#define WARN_ON_ONCE(condition)                                          \
	({                                                               \
		bool __ret_warn_on = !!(condition);                      \
		if (unlikely(__ret_warn_on))                             \
			__WARN_FLAGS(BUGFLAG_WARNING | BUGFLAG_ONCE);    \
		unlikely(__ret_warn_on);                                 \
	})

// A warning with its own text, printed before the report.
#define WARN(condition, format...)                                  \
	({                                                          \
		bool __ret_warn_on = !!(condition);                 \
		if (unlikely(__ret_warn_on)) {                      \
			::tarvo::__warn_printk(format);             \
			__WARN_FLAGS(BUGFLAG_WARNING);              \
		}                                                   \
		unlikely(__ret_warn_on);                            \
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

void __warn_printk(const char* format, ...) __printf(1, 2);

} // namespace tarvo
