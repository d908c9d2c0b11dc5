// Planted failures for the log's guest cases: warnings report and the
// kernel goes on; a bug ends in the panic sequence.
#include <tarvo/bug.h>
#include <tarvo/kmsg_dump.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>

#include "ktest.h"

namespace {

// Out of line, so that the planted conditions are not folded away.
noinline bool planted(int value) { return value != 0; }

} // namespace

KTEST(log_warn)
{
	KEXPECT(WARN_ON(planted(1)));
	KEXPECT(!WARN_ON(planted(0)));
	KEXPECT(::tarvo::test_taint(::tarvo::TAINT_WARN));
	pr_info("log_warn: still running\n");
}

KTEST(log_warn_once)
{
	for (int i = 0; i < 3; i++)
		KEXPECT(WARN_ON_ONCE(planted(1)));
	KEXPECT(WARN(planted(1), "log_warn_once: with text %d\n", 42));
}

KTEST(log_bug)
{
	pr_info("log_bug: planting a bug\n");
	BUG_ON(planted(1));
	pr_err("log_bug: still running after a bug\n");
}

KTEST(log_levels)
{
	pr_emerg("log_levels: emerg\n");
	pr_err("log_levels: err\n");
	pr_warn("log_levels: warn\n");
	pr_notice("log_levels: notice\n");
	pr_info("log_levels: info\n");
	pr_debug("log_levels: debug\n");
	pr_info("log_levels: two\nlines\n");
	pr_info("log_levels: continued");
	pr_cont(" line\n");
}

namespace {

int shutdown_dumps;

void count_shutdown(::tarvo::log_dumper*, ::tarvo::kmsg_dump_detail* detail)
{
	if (detail->reason == ::tarvo::KMSG_DUMP_SHUTDOWN)
		shutdown_dumps++;
}

} // namespace

// The panic and dumper settings from the command line; with
// "printk.always_kmsg_dump" a dumper without a limit sees shutdowns too.
KTEST(log_params)
{
	KEXPECT(::tarvo::pause_on_oops == 3);
	KEXPECT(::tarvo::crash_kexec_post_notifiers);
	KEXPECT(::tarvo::always_kmsg_dump);
	::tarvo::log_dumper dumper{};
	dumper.dump = count_shutdown;
	KEXPECT(::tarvo::kmsg_dump_register(&dumper) == 0);
	::tarvo::kmsg_dump(::tarvo::KMSG_DUMP_SHUTDOWN);
	KEXPECT(shutdown_dumps == 1);
	KEXPECT(::tarvo::kmsg_dump_unregister(&dumper) == 0);
}
