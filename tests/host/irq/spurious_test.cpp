// Spurious detection: the 99,900-of-100,000 window, isolated misses, lines
// handled by threads, and bogus handler results.
#include "irq_fixture.h"

#include "../../../kernel/irq/internal.h"

#include <tarvo/ratelimit.h>

using namespace tarvo;
using namespace irq_test;

namespace {

// Answers "not mine" for the first `misses` interrupts, then "handled".
struct Pattern {
	long misses;
	long seen = 0;
	static irq_result_t fn(unsigned int, void* dev_id)
	{
		auto* p = static_cast<Pattern*>(dev_id);
		return p->seen++ < p->misses ? IRQ_NONE : IRQ_HANDLED;
	}
};

} // namespace

TEST(Spurious, WindowTable)
{
	const struct {
		long misses;	   // unhandled, back to back
		long total;	   // interrupts fired
		unsigned long gap; // ticks between interrupts
		bool disabled;
	} cases[] = {
		{99901, 100000, 0, true},
		{99900, 100000, 0, false},
		{100001, 100001, 20, false}, // one miss every 200 ms
	};
	for (const auto& c : cases) {
		FakeChip chip;
		Line line(chip, handle_level_irq);
		Pattern p{c.misses};
		ASSERT_EQ(request_irq(line.irq(), Pattern::fn, 0, "stuck", &p), 0);
		LogCapture log;
		for (long i = 0; i < c.total; i++) {
			jiffies += c.gap;
			fire(line.irq());
		}
		std::string irq = std::to_string(line.irq());
		EXPECT_EQ(log.contains("irq " + irq + ": nobody cared (try booting with the \"irqpoll\" option)"),
			  c.disabled)
			<< c.misses;
		EXPECT_EQ(log.contains("Disabling IRQ #" + irq), c.disabled);
		EXPECT_EQ(static_cast<bool>(line.desc()->core_state & IRQS_SPURIOUS_OFF), c.disabled);
		EXPECT_EQ(static_cast<bool>(line.state() & IRQ_STATE_DISABLED), c.disabled);
		if (c.disabled) {
			EXPECT_EQ(line.desc()->depth, 1u);
			EXPECT_TRUE(log.contains("handlers:"));
		}
		(void)free_irq(line.irq(), &p);
	}
}

// A line whose primary handlers only wake threads is judged one interrupt
// later, by whether the threads handled anything in between.
TEST(Spurious, ThreadedLinesAreJudgedLater)
{
	FakeChip chip;
	Line line(chip, handle_simple_irq);
	irq_desc* desc = line.desc();
	HardIrq ctx;
	spin_lock(&desc->lock);
	irq_note_interrupt(desc, IRQ_WAKE_THREAD); // first: only marks
	EXPECT_EQ(desc->unhandled, 0u);
	EXPECT_TRUE(desc->thread_handled_snapshot & static_cast<int>(0x80000000U));
	desc->thread_handled_count++; // a thread handled it
	irq_note_interrupt(desc, IRQ_WAKE_THREAD);
	EXPECT_EQ(desc->unhandled, 0u);
	irq_note_interrupt(desc, IRQ_WAKE_THREAD); // nothing moved: unhandled
	EXPECT_EQ(desc->unhandled, 1u);
	irq_note_interrupt(desc, IRQ_HANDLED | IRQ_WAKE_THREAD);
	EXPECT_FALSE(desc->thread_handled_snapshot & static_cast<int>(0x80000000U));
	spin_unlock(&desc->lock);
}

TEST(Spurious, BogusResultsAreReportedAtMost100Times)
{
	FakeChip chip;
	Line line(chip, handle_edge_irq);
	Handler h;
	h.answer = 7;
	ASSERT_EQ(request_irq(line.irq(), Handler::fn, 0, "bogus", &h), 0);
	LogCapture log;
	for (int i = 0; i < 150; i++)
		fire(line.irq());
	size_t n = 0;
	for (size_t at = log.text().find("bogus return value 7"); at != std::string::npos;
	     at = log.text().find("bogus return value 7", at + 1))
		n++;
	EXPECT_EQ(n, 100u);
	(void)free_irq(line.irq(), &h);
}

// A shared line switched off as spurious is polled, and a new sharer
// re-enables it once.
TEST(Spurious, PollingAndReenableBySharer)
{
	FakeChip chip;
	Line line(chip, handle_level_irq);
	Pattern p{100000};
	ASSERT_EQ(request_irq(line.irq(), Pattern::fn, IRQ_REQ_SHARED, "stuck", &p), 0);
	{
		LogCapture log;
		for (long i = 0; i < 100000; i++)
			fire(line.irq());
		ASSERT_TRUE(line.desc()->core_state & IRQS_SPURIOUS_OFF);
	}
	long before = p.seen;
	irq_spurious_poll_run();
	EXPECT_EQ(p.seen, before + 1); // polled despite being disabled

	Handler other;
	ASSERT_EQ(request_irq(line.irq(), Handler::fn, IRQ_REQ_SHARED, "other", &other), 0);
	EXPECT_FALSE(line.desc()->core_state & IRQS_SPURIOUS_OFF);
	EXPECT_FALSE(line.state() & IRQ_STATE_DISABLED);
	EXPECT_EQ(line.desc()->depth, 0u);
	(void)free_irq(line.irq(), &other);
	(void)free_irq(line.irq(), &p);
}
