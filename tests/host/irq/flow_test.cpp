// Flow handlers against fake chips: what each kind of line tells its chip,
// and what happens to interrupts that cannot be handled at once.
#include "irq_fixture.h"

#include <tarvo/irq_work.h>

using namespace tarvo;
using namespace irq_test;

namespace {

struct Requested {
	Line line;
	Handler h;
	Requested(FakeChip& chip, irq_flow_handler_t flow, unsigned int flags = 0) : line(chip, flow)
	{
		EXPECT_EQ(request_irq(line.irq(), Handler::fn, flags, "dev", &h), 0);
		chip.clear();
	}
	~Requested() { (void)free_irq(line.irq(), &h); }
};

// A handler that fires its own line again while it runs, as a second edge
// arriving on another CPU would.
struct Refiring {
	unsigned int irq = 0;
	int calls = 0;
	static irq_result_t fn(unsigned int, void* dev_id)
	{
		auto* r = static_cast<Refiring*>(dev_id);
		if (r->calls++ == 0) {
			irq_desc_handle(irq_desc_lookup(r->irq));
			irq_desc_handle(irq_desc_lookup(r->irq));
		}
		return IRQ_HANDLED;
	}
};

} // namespace

TEST(Flow, EdgeAcksAndRuns)
{
	FakeChip chip;
	Requested r(chip, handle_edge_irq);
	fire(r.line.irq());
	EXPECT_EQ(chip.joined(), "ack");
	EXPECT_EQ(r.h.calls, 1);
	EXPECT_EQ(r.line.desc()->total_count, 1u);
	EXPECT_EQ(irq_stat_of_cpu(r.line.irq(), 0), 1u);
}

// Edges that arrive while the chain runs mask the line and are run by the
// loop: once per turn, however many came.
TEST(Flow, EdgeDuringHandlerIsReplayedOnce)
{
	FakeChip chip;
	Line line(chip, handle_edge_irq);
	Refiring rf{line.irq()};
	ASSERT_EQ(request_irq(line.irq(), Refiring::fn, 0, "refire", &rf), 0);
	chip.clear();
	fire(line.irq());
	EXPECT_EQ(rf.calls, 2);
	EXPECT_EQ(chip.joined(), "ack mask ack ack unmask");
	EXPECT_FALSE(line.desc()->core_state & IRQS_PENDING);
	EXPECT_FALSE(line.state() & IRQ_STATE_MASKED);
	(void)free_irq(line.irq(), &rf);
}

TEST(Flow, LevelMasksWhileHandling)
{
	FakeChip chip;
	Requested r(chip, handle_level_irq);
	fire(r.line.irq());
	EXPECT_EQ(chip.joined(), "mask ack unmask");
	EXPECT_EQ(r.h.calls, 1);
}

TEST(Flow, FasteoiSendsOnlyEoi)
{
	FakeChip chip;
	Requested r(chip, handle_fasteoi_irq);
	fire(r.line.irq());
	EXPECT_EQ(chip.joined(), "eoi");
	EXPECT_EQ(r.h.calls, 1);
}

// One-shot fasteoi lines stay masked while a thread of theirs is still
// outstanding; the end of interrupt waits for the thread only on chips
// that ask for it.
TEST(Flow, FasteoiOneShotTable)
{
	const struct {
		unsigned long chip_flags;
		unsigned long outstanding;
		const char* calls;
		bool masked_after;
	} cases[] = {
		{0, 0, "mask eoi unmask", false},
		{0, 1, "mask eoi", true},
		{IRQ_CHIP_EOI_THREADED, 1, "mask", true},
	};
	for (const auto& c : cases) {
		FakeChip chip("fake", c.chip_flags);
		Requested r(chip, handle_fasteoi_irq);
		irq_desc* desc = r.line.desc();
		desc->core_state |= IRQS_THREAD_ONESHOT;
		desc->oneshot_threads = c.outstanding;
		fire(r.line.irq());
		EXPECT_EQ(chip.joined(), c.calls) << c.chip_flags << " " << c.outstanding;
		EXPECT_EQ(static_cast<bool>(r.line.state() & IRQ_STATE_MASKED), c.masked_after);
		desc->oneshot_threads = 0;
	}
}

// A line that cannot be handled now is marked pending, never dropped.
TEST(Flow, CannotRunNowTable)
{
	const struct {
		irq_flow_handler_t flow;
		unsigned long chip_flags;
		bool busy;	// in progress on another CPU
		bool resend_if_busy;
		const char* calls;
		bool pending;
	} cases[] = {
		{handle_fasteoi_irq, 0, true, false, "eoi", false},
		{handle_fasteoi_irq, 0, true, true, "eoi", true},
		{handle_fasteoi_irq, IRQ_CHIP_EOI_IF_HANDLED, true, true, "", true},
		{handle_edge_irq, 0, true, false, "mask ack", true},
		{handle_level_irq, 0, true, false, "mask ack", false},
		{handle_simple_irq, 0, true, false, "", false},
	};
	for (const auto& c : cases) {
		FakeChip chip("fake", c.chip_flags);
		Requested r(chip, c.flow);
		irq_desc* desc = r.line.desc();
		desc->common.state |= IRQ_STATE_IN_PROGRESS | (c.resend_if_busy ? IRQ_STATE_RESEND_IF_BUSY : 0);
		fire(r.line.irq());
		desc->common.state &= ~IRQ_STATE_IN_PROGRESS;
		EXPECT_EQ(chip.joined(), c.calls);
		EXPECT_EQ(static_cast<bool>(desc->core_state & IRQS_PENDING), c.pending) << chip.joined();
		EXPECT_EQ(r.h.calls, 0);
	}
}

// Lazy disable: a chip without a disable operation keeps the line unmasked;
// the next interrupt masks it and is remembered; enabling replays it, by
// the hardware when the chip can retrigger, else from deferred work.
TEST(Flow, LazyDisableThenReplay)
{
	for (int hardware : {1, 0}) {
		FakeChip chip;
		chip.chip.disable = nullptr;
		chip.chip.enable = nullptr;
		chip.retrigger_result = hardware;
		Requested r(chip, handle_edge_irq);
		disable_irq_nosync(r.line.irq());
		EXPECT_EQ(chip.joined(), "");
		fire(r.line.irq());
		EXPECT_EQ(chip.joined(), "mask ack");
		EXPECT_EQ(r.h.calls, 0);
		EXPECT_TRUE(r.line.desc()->core_state & IRQS_PENDING);

		chip.clear();
		enable_irq(r.line.irq());
		EXPECT_EQ(chip.joined(), "unmask retrigger");
		EXPECT_TRUE(r.line.desc()->core_state & IRQS_REPLAY);
		if (!hardware) {
			HardIrq ctx;
			irq_work_run();
		}
		EXPECT_EQ(r.h.calls, hardware ? 0 : 1);
		if (!hardware) {
			EXPECT_FALSE(r.line.desc()->core_state & IRQS_REPLAY);
		}
	}
}

// A level line is never replayed: it is still asserted if it still wants
// service.
TEST(Flow, LevelLineIsNotReplayed)
{
	FakeChip chip;
	chip.chip.disable = nullptr;
	chip.chip.enable = nullptr;
	Requested r(chip, handle_level_irq, IRQ_TYPE_LEVEL_HIGH);
	disable_irq_nosync(r.line.irq());
	fire(r.line.irq());
	EXPECT_TRUE(r.line.desc()->core_state & IRQS_PENDING);
	chip.clear();
	enable_irq(r.line.irq());
	EXPECT_EQ(chip.joined(), "unmask");
	EXPECT_FALSE(r.line.desc()->core_state & (IRQS_PENDING | IRQS_REPLAY));
}

TEST(Flow, CpuLocalCountsNoTotal)
{
	FakeChip chip;
	Requested r(chip, handle_cpu_local_irq);
	fire(r.line.irq());
	EXPECT_EQ(chip.joined(), "ack eoi");
	EXPECT_EQ(r.h.calls, 1);
	EXPECT_EQ(r.line.desc()->total_count, 0u);
	EXPECT_EQ(irq_stat_of_cpu(r.line.irq(), 0), 1u);
}

TEST(Flow, CpuCookieWithoutActionDisablesItselfOnce)
{
	FakeChip chip;
	Line line(chip, handle_cpu_cookie_irq);
	ASSERT_EQ(irq_percpu_dev_setup(line.irq()), 0);
	cpumask_set_cpu(0, line.desc()->percpu_enabled_mask);
	LogCapture log;
	fire(line.irq());
	EXPECT_EQ(chip.joined(), "ack disable eoi");
	EXPECT_FALSE(cpumask_test_cpu(0, line.desc()->percpu_enabled_mask));
	EXPECT_TRUE(log.contains("Spurious and unmasked percpu IRQ" + std::to_string(line.irq()) + " on CPU0"))
		<< log.text();
}

TEST(Flow, BadInterruptIsReportedAndAcknowledged)
{
	FakeChip chip;
	Line line(chip, nullptr); // no flow handler: the bad one
	long acks = bad_acks();
	LogCapture log;
	fire(line.irq());
	EXPECT_EQ(bad_acks(), acks + 1);
	EXPECT_TRUE(log.contains("irq " + std::to_string(line.irq()) + ", desc: ")) << log.text();
	EXPECT_TRUE(log.contains("->handle_irq():  ")) << log.text();
}

TEST(Flow, NestedRunsThreadFunctions)
{
	FakeChip chip;
	Line line(chip, handle_simple_irq, IRQ_NESTED);
	Handler h;
	ASSERT_EQ(request_threaded_irq(line.irq(), nullptr, Handler::fn, IRQ_REQ_ONESHOT, "nested", &h), 0);
	handle_nested_irq(line.irq());
	EXPECT_EQ(h.calls, 1);
	EXPECT_EQ(line.desc()->active_threads, 0);
	disable_irq(line.irq());
	handle_nested_irq(line.irq());
	EXPECT_EQ(h.calls, 1);
	EXPECT_TRUE(line.desc()->core_state & IRQS_PENDING);
	enable_irq(line.irq());
	(void)free_irq(line.irq(), &h);
}

// A flow handler is refused on a chip that lacks what it calls without
// asking: the edge handler's ack, directly or through a parent forwarder.
TEST(Flow, HandlerNeedsItsChipOperations)
{
	FakeChip no_ack;
	no_ack.chip.ack = nullptr;
	LogCapture log;
	Line line(no_ack, handle_edge_irq);
	EXPECT_EQ(line.desc()->flow_handler, handle_bad_irq);
	EXPECT_TRUE(log.contains("lacks an operation")) << log.text();

	FakeChip fwd;
	fwd.chip.ack = irq_chip_ack_parent;
	Line child(fwd, handle_edge_irq);
	EXPECT_EQ(child.desc()->flow_handler, handle_bad_irq);

	FakeChip ok;
	Line good(ok, handle_edge_irq);
	EXPECT_EQ(good.desc()->flow_handler, handle_edge_irq);
}
