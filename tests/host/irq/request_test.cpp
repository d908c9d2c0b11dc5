// Requesting and freeing handlers: the request-time checks, sharing rules,
// one-shot masks, trigger types, enable/disable depth and freeing.
#include "irq_fixture.h"

#include <condition_variable>
#include <mutex>

#include "tarvo_host.h"

using namespace tarvo;
using namespace irq_test;

namespace {

irq_result_t hard(unsigned int, void*) { return IRQ_HANDLED; }
irq_result_t thread(unsigned int, void*) { return IRQ_HANDLED; }

} // namespace

TEST(Request, FlagAndLineChecks)
{
	FakeChip chip;
	Line line(chip, handle_edge_irq);
	FakeChip none_chip;
	Line unset(none_chip, handle_edge_irq);
	(void)irq_set_chip(unset.irq(), nullptr); // the "none" chip
	int cookie;
	const struct {
		const char* what;
		unsigned int irq;
		irq_handler_t handler;
		irq_handler_t thread_fn;
		unsigned int flags;
		void* dev_id;
		int expect;
	} cases[] = {
		{"not connected", IRQ_NOT_CONNECTED, hard, nullptr, 0, &cookie, -ENOTCONN},
		{"shared without cookie", line.irq(), hard, nullptr, IRQ_REQ_SHARED, nullptr, -EINVAL},
		{"shared, no autoenable", line.irq(), hard, nullptr, IRQ_REQ_SHARED | IRQ_REQ_NO_AUTOEN, &cookie, -EINVAL},
		{"both suspend kinds", line.irq(), hard, nullptr,
		 IRQ_REQ_SHARED | IRQ_REQ_NO_SUSPEND | IRQ_REQ_COND_SUSPEND, &cookie, -EINVAL},
		{"conditional suspend unshared", line.irq(), hard, nullptr, IRQ_REQ_COND_SUSPEND, &cookie, -EINVAL},
		{"no handler at all", line.irq(), nullptr, nullptr, 0, &cookie, -EINVAL},
		{"unallocated", 0x7ffffff0, hard, nullptr, 0, &cookie, -EINVAL},
		{"line without chip", unset.irq(), hard, nullptr, 0, &cookie, -ENOSYS},
	};
	for (const auto& c : cases)
		EXPECT_EQ(request_threaded_irq(c.irq, c.handler, c.thread_fn, c.flags, "dev", c.dev_id), c.expect)
			<< c.what;
	EXPECT_FALSE(irq_has_action(line.irq()));

	irq_set_status_flags(line.irq(), IRQ_NOREQUEST);
	EXPECT_EQ(request_irq(line.irq(), hard, 0, "dev", &cookie), -EINVAL);
}

TEST(Request, SharingTable)
{
	const unsigned int S = IRQ_REQ_SHARED;
	const struct {
		unsigned int first, second;
		int expect;
		bool message;
	} cases[] = {
		{S, S, 0, false},
		{0, S, -EBUSY, true},
		{S, 0, -EBUSY, true},
		{0, IRQ_REQ_PROBE_SHARED, -EBUSY, false},
		{S | IRQ_REQ_ONESHOT, S, -EBUSY, true},
		{S, S | IRQ_REQ_ONESHOT, -EBUSY, true},
		{S | IRQ_REQ_ONESHOT, S | IRQ_REQ_COND_ONESHOT, 0, false},
		{S | IRQ_REQ_PERCPU, S, -EBUSY, true},
	};
	for (const auto& c : cases) {
		FakeChip chip;
		Line line(chip, handle_edge_irq);
		int a, b;
		ASSERT_EQ(request_irq(line.irq(), hard, c.first, "first", &a), 0);
		LogCapture log;
		EXPECT_EQ(request_irq(line.irq(), hard, c.second, "second", &b), c.expect) << c.first << " " << c.second;
		EXPECT_EQ(log.contains("genirq: Flags mismatch irq " + std::to_string(line.irq()) + "."), c.message)
			<< log.text();
		if (c.expect == 0) {
			EXPECT_STREQ(static_cast<const char*>(free_irq(line.irq(), &b)), "second");
			if (c.second & IRQ_REQ_COND_ONESHOT) {
				EXPECT_TRUE(line.desc()->core_state & IRQS_THREAD_ONESHOT);
			}
		}
		EXPECT_STREQ(static_cast<const char*>(free_irq(line.irq(), &a)), "first");
	}
}

// The first sharer with a type records it for the line; later sharers
// must match it.
TEST(Request, RecordedTriggerTypeMustMatch)
{
	FakeChip chip;
	Line line(chip, handle_edge_irq);
	int a, b, c;
	const unsigned int S = IRQ_REQ_SHARED;
	ASSERT_EQ(request_irq(line.irq(), hard, S | IRQ_TYPE_EDGE_RISING, "a", &a), 0);
	ASSERT_EQ(request_irq(line.irq(), hard, S | IRQ_TYPE_EDGE_FALLING, "b", &b), 0);
	EXPECT_TRUE(line.state() & IRQ_STATE_TRIGGER_SET);
	LogCapture log;
	EXPECT_EQ(request_irq(line.irq(), hard, S | IRQ_TYPE_EDGE_RISING, "c", &c), -EBUSY);
	EXPECT_TRUE(log.contains("genirq: Flags mismatch irq " + std::to_string(line.irq()) + ". 00000081 (c) vs. 00000081 (a)"))
		<< log.text();
	(void)free_irq(line.irq(), &b);
	(void)free_irq(line.irq(), &a);
}

// Every one-shot action of a line owns one bit of a 64-bit mask.
TEST(Request, SixtyFifthOneShotActionIsRefused)
{
	FakeChip chip;
	Line line(chip, handle_fasteoi_irq);
	int cookies[65];
	unsigned long seen = 0;
	for (int i = 0; i < 64; i++) {
		ASSERT_EQ(request_irq(line.irq(), hard, IRQ_REQ_SHARED | IRQ_REQ_ONESHOT, "os", &cookies[i]), 0) << i;
		seen |= line.desc()->action[0].thread_mask;
	}
	unsigned long all = 0;
	for (irq_action* a = line.desc()->action; a; a = a->next) {
		EXPECT_FALSE(all & a->thread_mask);
		all |= a->thread_mask;
	}
	EXPECT_EQ(all, ~0UL);
	EXPECT_EQ(request_irq(line.irq(), hard, IRQ_REQ_SHARED | IRQ_REQ_ONESHOT, "os", &cookies[64]), -EBUSY);
	for (int i = 0; i < 64; i++)
		EXPECT_NE(free_irq(line.irq(), &cookies[i]), nullptr);
}

// The first request sets the line's trigger type and starts it; a later one
// asking for another type is told so but shares the line's.
TEST(Request, TriggerOfFirstAndLaterActions)
{
	FakeChip chip;
	Line line(chip, handle_edge_irq);
	int a, b;
	ASSERT_EQ(request_irq(line.irq(), hard, IRQ_REQ_SHARED | IRQ_TYPE_LEVEL_HIGH, "a", &a), 0);
	EXPECT_EQ(chip.calls.front(), "set_type:4");
	EXPECT_TRUE(line.desc()->status & IRQ_LEVEL);
	EXPECT_TRUE(line.state() & IRQ_STATE_STARTED);
	EXPECT_EQ(line.desc()->depth, 0u);

	// A failing set_type aborts the first request and installs nothing.
	FakeChip bad;
	bad.set_type_result = -EINVAL;
	Line bad_line(bad, handle_edge_irq);
	LogCapture log;
	EXPECT_EQ(request_irq(bad_line.irq(), hard, IRQ_TYPE_EDGE_RISING, "c", &b), -EINVAL);
	EXPECT_TRUE(log.contains("genirq: Setting trigger mode 1 for irq " + std::to_string(bad_line.irq()) +
				 " failed"))
		<< log.text();
	EXPECT_FALSE(irq_has_action(bad_line.irq()));
	(void)free_irq(line.irq(), &a);
}

TEST(Request, NoAutoEnableLeavesLineDisabled)
{
	FakeChip chip;
	Line line(chip, handle_edge_irq);
	int a;
	ASSERT_EQ(request_irq(line.irq(), hard, IRQ_REQ_NO_AUTOEN, "a", &a), 0);
	EXPECT_FALSE(line.state() & IRQ_STATE_STARTED);
	EXPECT_EQ(line.desc()->depth, 1u);
	enable_irq(line.irq());
	EXPECT_TRUE(line.state() & IRQ_STATE_STARTED);
	(void)free_irq(line.irq(), &a);
}

TEST(Request, EnableDisableDepth)
{
	FakeChip chip;
	Line line(chip, handle_edge_irq);
	int a;
	ASSERT_EQ(request_irq(line.irq(), hard, 0, "a", &a), 0);
	chip.clear();
	disable_irq(line.irq());
	disable_irq(line.irq());
	EXPECT_EQ(line.desc()->depth, 2u);
	EXPECT_EQ(chip.joined(), "disable");
	enable_irq(line.irq());
	EXPECT_EQ(line.desc()->depth, 1u);
	EXPECT_TRUE(line.state() & IRQ_STATE_DISABLED);
	enable_irq(line.irq());
	EXPECT_EQ(line.desc()->depth, 0u);
	EXPECT_FALSE(line.state() & IRQ_STATE_DISABLED);

	long warned = tarvo_host::warnings();
	enable_irq(line.irq());
	EXPECT_EQ(tarvo_host::warnings(), warned + 1);
	EXPECT_EQ(line.desc()->depth, 0u);
	(void)free_irq(line.irq(), &a);
}

TEST(Request, FreeingTheLastActionShutsTheLineDown)
{
	FakeChip chip;
	Line line(chip, handle_edge_irq);
	int a, b;
	ASSERT_EQ(request_irq(line.irq(), hard, IRQ_REQ_SHARED, "a", &a), 0);
	ASSERT_EQ(request_irq(line.irq(), hard, IRQ_REQ_SHARED, "b", &b), 0);
	chip.clear();
	EXPECT_STREQ(static_cast<const char*>(free_irq(line.irq(), &a)), "a");
	EXPECT_EQ(chip.joined(), "");
	EXPECT_STREQ(static_cast<const char*>(free_irq(line.irq(), &b)), "b");
	EXPECT_EQ(chip.joined(), "shutdown");
	EXPECT_FALSE(line.state() & (IRQ_STATE_STARTED | IRQ_STATE_ACTIVATED));

	long warned = tarvo_host::warnings();
	EXPECT_EQ(free_irq(line.irq(), &a), nullptr);
	EXPECT_EQ(tarvo_host::warnings(), warned + 1);
}

TEST(Request, PerCpuCookieLines)
{
	FakeChip chip;
	Line line(chip, handle_cpu_cookie_irq);
	ASSERT_EQ(irq_percpu_dev_setup(line.irq()), 0);
	int* cookies = static_cast<int*>(__alloc_percpu_gfp(sizeof(int), alignof(int), GFP_KERNEL));
	int plain;

	long warned = tarvo_host::warnings();
	EXPECT_EQ(request_irq(line.irq(), hard, 0, "plain", &plain), -EINVAL);
	EXPECT_EQ(tarvo_host::warnings(), warned + 1);
	EXPECT_EQ(__request_percpu_irq(line.irq(), hard, IRQ_REQ_SHARED, "pc", cookies), -EINVAL);
	EXPECT_EQ(__request_percpu_irq(line.irq(), hard, 0, "pc", nullptr), -EINVAL);
	ASSERT_EQ(__request_percpu_irq(line.irq(), hard, IRQ_REQ_TIMER, "pc", cookies), 0);
	EXPECT_FALSE(line.state() & IRQ_STATE_STARTED); // per-CPU lines start CPU by CPU

	enable_percpu_irq(line.irq(), IRQ_TYPE_NONE);
	EXPECT_TRUE(irq_percpu_is_enabled(line.irq()));
	// Still enabled on a CPU: nothing is freed.
	free_percpu_irq(line.irq(), cookies);
	EXPECT_TRUE(irq_has_action(line.irq()));
	disable_percpu_irq(line.irq());
	free_percpu_irq(line.irq(), cookies);
	EXPECT_FALSE(irq_has_action(line.irq()));
	free_percpu(cookies);
}

TEST(Request, CheckAndReport)
{
	FakeChip chip;
	Line line(chip, handle_edge_irq);
	int a;
	EXPECT_EQ(irq_check_and_report(line.irq(), 0), 1);
	ASSERT_EQ(request_irq(line.irq(), hard, IRQ_REQ_SHARED, "a", &a), 0);
	EXPECT_EQ(irq_check_and_report(line.irq(), 0), 0);
	EXPECT_EQ(irq_check_and_report(line.irq(), IRQ_REQ_SHARED), 1);
	(void)free_irq(line.irq(), &a);
}

namespace {

// A thread function that finishes only when the test lets it.
struct Gate {
	std::mutex lock;
	std::condition_variable cv;
	bool open = false;
	int runs = 0;
	static irq_result_t fn(unsigned int, void* dev_id)
	{
		auto* g = static_cast<Gate*>(dev_id);
		std::unique_lock<std::mutex> l(g->lock);
		g->cv.wait(l, [g] { return g->open; });
		g->open = false;
		g->runs++;
		return IRQ_HANDLED;
	}
	void release()
	{
		std::lock_guard<std::mutex> l(lock);
		open = true;
		cv.notify_all();
	}
};

} // namespace

// A level line with a one-shot threaded handler stays masked until the
// thread has finished.
TEST(Threads, OneShotLevelLineStaysMaskedUntilThreadDone)
{
	FakeChip chip;
	Line line(chip, handle_level_irq);
	Gate gate;
	ASSERT_EQ(request_threaded_irq(line.irq(), nullptr, Gate::fn, IRQ_REQ_ONESHOT, "gated", &gate), 0);
	EXPECT_EQ(thread_names().back(), "irq/" + std::to_string(line.irq()) + "-gated");
	chip.clear();
	fire(line.irq());
	EXPECT_EQ(chip.joined(), "mask ack");
	EXPECT_TRUE(line.state() & IRQ_STATE_MASKED);
	gate.release();
	EXPECT_TRUE(chip.wait_for("mask ack unmask")) << chip.joined();
	EXPECT_EQ(gate.runs, 1);
	EXPECT_EQ(line.desc()->oneshot_threads, 0UL);
	synchronize_irq(line.irq());
	EXPECT_EQ(line.desc()->thread_handled_count, 1);
	(void)free_irq(line.irq(), &gate);
}

TEST(Threads, ThreadOnlyNeedsOneShot)
{
	FakeChip chip;
	Line line(chip, handle_level_irq);
	LogCapture log;
	int cookie;
	EXPECT_EQ(request_threaded_irq(line.irq(), nullptr, thread, 0, "thr", &cookie), -EINVAL);
	EXPECT_TRUE(log.contains("genirq: Threaded irq requested with handler=NULL and !ONESHOT for thr (irq " +
				 std::to_string(line.irq()) + ")"))
		<< log.text();
	EXPECT_FALSE(irq_has_action(line.irq()));

	// A chip that needs no masking for one-shot accepts it.
	FakeChip safe("safe", IRQ_CHIP_ONESHOT_SAFE);
	Line safe_line(safe, handle_fasteoi_irq);
	ASSERT_EQ(request_threaded_irq(safe_line.irq(), nullptr, thread, 0, "thr", &cookie), 0);
	(void)free_irq(safe_line.irq(), &cookie);
}

// "threadirqs": the primary handler runs in "irq/%d-%s" and the line stays
// masked until it returned.
TEST(Threads, ForcedThreading)
{
	irq_threads_forced = true;
	FakeChip chip;
	Line line(chip, handle_fasteoi_irq);
	Gate gate;
	ASSERT_EQ(request_irq(line.irq(), Gate::fn, 0, "forced", &gate), 0);
	EXPECT_EQ(thread_names().back(), "irq/" + std::to_string(line.irq()) + "-forced");
	chip.clear();
	fire(line.irq());
	EXPECT_EQ(chip.joined(), "mask eoi");
	gate.release();
	EXPECT_TRUE(chip.wait_for("mask eoi unmask")) << chip.joined();
	EXPECT_EQ(gate.runs, 1);
	(void)free_irq(line.irq(), &gate);
	irq_threads_forced = false;
}
