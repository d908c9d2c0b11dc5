// System-core operations: suspend newest first, a failure resumes only
// those already suspended, resume oldest first, shutdown newest first.
#include <gtest/gtest.h>

#include <string>

#include <tarvo/errno.h>
#include <tarvo/irqflags.h>
#include <tarvo/syscore_ops.h>

using namespace tarvo;

namespace {

std::string trace;
bool fail_b;

syscore_ops a = {{}, [] { return trace += "sA ", 0; }, [] { trace += "rA "; }, [] { trace += "dA "; }};
syscore_ops b = {{}, [] { return trace += "sB ", fail_b ? -EIO : 0; }, [] { trace += "rB "; }, nullptr};
syscore_ops c = {{}, [] { return trace += "sC ", 0; }, [] { trace += "rC "; }, [] { trace += "dC "; }};

TEST(Syscore, OrderAndPartialSuspend)
{
	for (syscore_ops* ops : {&a, &b, &c})
		register_syscore_ops(ops);
	local_irq_disable();
	EXPECT_EQ(syscore_suspend(), 0);
	syscore_resume();
	EXPECT_EQ(trace, "sC sB sA rA rB rC ");
	trace.clear();
	fail_b = true;
	EXPECT_EQ(syscore_suspend(), -EIO);
	EXPECT_EQ(trace, "sC sB rC ");
	local_irq_enable();
	trace.clear();
	syscore_shutdown();
	EXPECT_EQ(trace, "dC dA ");
	for (syscore_ops* ops : {&a, &b, &c})
		unregister_syscore_ops(ops);
}

} // namespace
