// The softirq runner and bottom-half control on one CPU (the calling
// thread): the inline pass limit, nesting, the repaired counter, and the
// interrupt entry and exit accounting.
#include <string>

#include <gtest/gtest.h>

#include <tarvo/console.h>
#include <tarvo/interrupt.h>
#include <tarvo/irqflags.h>
#include <tarvo/string.h>

#include "tarvo_host.h"

using namespace tarvo;

namespace tarvo {
bool irq_threads_forced;
bool current_is_idle_task() { return true; }
} // namespace tarvo

namespace {

int tick_hooks;
int runs;
bool raise_again;
int preempt_leak;

std::string captured;
void capture(console*, const char* text, u32 len) { captured.append(text, len); }

void timer_handler()
{
	runs++;
	if (raise_again)
		softirq_raise_irqoff(SOFTIRQ_TIMER);
	preempt_count_add(preempt_leak);
}

struct Softirq : ::testing::Test {
	void SetUp() override
	{
		softirq_register_handler(SOFTIRQ_TIMER, timer_handler);
		runs = 0;
		raise_again = false;
		preempt_leak = 0;
		ASSERT_EQ(preempt_count(), 0);
	}
	void TearDown() override
	{
		// Leave nothing pending for the next test.
		raise_again = false;
		local_irq_disable();
		if (softirq_pending())
			ksoftirqd_run(0);
		local_irq_enable();
		EXPECT_EQ(preempt_count(), 0);
	}
};

} // namespace

namespace tarvo {
void tick_irq_enter_hook() { tick_hooks++; }
} // namespace tarvo

// A softirq that raises itself on every run runs ten times inline, then is
// left to the softirq thread.
TEST_F(Softirq, TenInlinePassesThenTheThread)
{
	raise_again = true;
	unsigned int before = softirq_stat(0, SOFTIRQ_TIMER);
	local_irq_disable();
	irq_enter_hook();
	softirq_raise_irqoff(SOFTIRQ_TIMER);
	EXPECT_EQ(runs, 0); // not in interrupt context
	irq_exit_hook();
	EXPECT_EQ(runs, 10);
	EXPECT_EQ(softirq_stat(0, SOFTIRQ_TIMER), before + 10);
	EXPECT_TRUE(softirq_pending() & (1U << SOFTIRQ_TIMER));
	raise_again = false;
	unsigned long qs = tarvo_host::rcu_softirq_quiescent_states();
	ksoftirqd_run(0);
	EXPECT_EQ(runs, 11);
	EXPECT_EQ(tarvo_host::rcu_softirq_quiescent_states(), qs + 1);
	EXPECT_EQ(softirq_pending(), 0u);
	local_irq_enable();
}

// Only the outermost interrupt exit runs softirqs; only the outermost entry
// into the idle task tells the tick.
TEST_F(Softirq, NestedInterrupts)
{
	int hooks = tick_hooks;
	local_irq_disable();
	irq_enter_hook();
	irq_enter_hook();
	EXPECT_EQ(tick_hooks, hooks + 1);
	EXPECT_TRUE(in_hardirq());
	raise_softirq_irqsave(SOFTIRQ_TIMER);
	irq_exit_hook();
	EXPECT_EQ(runs, 0);
	irq_exit_hook();
	EXPECT_EQ(runs, 1);
	EXPECT_FALSE(in_interrupt());
	local_irq_enable();
}

TEST_F(Softirq, BottomHalfNesting)
{
	local_bh_disable();
	local_bh_disable();
	EXPECT_TRUE(in_softirq());
	EXPECT_FALSE(in_serving_softirq());
	raise_softirq_irqsave(SOFTIRQ_TIMER);
	local_bh_enable(); // still disabled afterwards
	EXPECT_EQ(runs, 0);
	local_bh_enable();
	EXPECT_EQ(runs, 1);

	local_bh_disable();
	raise_softirq_irqsave(SOFTIRQ_TIMER);
	_local_bh_enable(); // never runs anything
	EXPECT_EQ(runs, 1);
	EXPECT_NE(softirq_pending(), 0u);
	softirq_run_pending();
	EXPECT_EQ(runs, 2);
}

TEST_F(Softirq, LeakedCounterIsReportedAndRepaired)
{
	console con{};
	tarvo::strcpy(con.name, "sirqcap");
	con.write = capture;
	con.index = -1;
	register_console(&con);
	captured.clear();
	preempt_leak = 1;
	raise_softirq_irqsave(SOFTIRQ_TIMER);
	softirq_run_pending();
	EXPECT_EQ(runs, 1);
	EXPECT_EQ(preempt_count(), 0);
	EXPECT_NE(captured.find("softirq: huh, entered softirq 1 TIMER"), std::string::npos) << captured;
	EXPECT_NE(captured.find("with preempt_count 00000100, exited with 00000101?"), std::string::npos) << captured;
	(void)unregister_console(&con);
}
