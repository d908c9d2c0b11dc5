#include "irq_fixture.h"

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdarg>
#include <map>
#include <thread>

#include <tarvo/console.h>
#include <tarvo/maple_tree.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/kthread.h>
#include <tarvo/string.h>

#include "tarvo_host.h"

namespace irq_test {

namespace {

std::atomic<long> dumps{0};
std::atomic<long> acks{0};
std::string captured;

void capture_write(tarvo::console*, const char* text, tarvo::u32 len) { captured.append(text, len); }
tarvo::console capture_console{};

FakeChip* of(tarvo::irq_data* d) { return static_cast<FakeChip*>(d->chip_data); }

template <const char* Name>
void record(tarvo::irq_data* d)
{
	of(d)->note(Name);
}

constexpr char n_shutdown[] = "shutdown", n_enable[] = "enable", n_disable[] = "disable", n_ack[] = "ack",
	       n_mask[] = "mask", n_unmask[] = "unmask", n_eoi[] = "eoi";

unsigned int startup(tarvo::irq_data* d)
{
	of(d)->note("startup");
	return 0;
}

int retrigger(tarvo::irq_data* d)
{
	of(d)->note("retrigger");
	return of(d)->retrigger_result;
}

int set_type(tarvo::irq_data* d, unsigned int type)
{
	of(d)->note("set_type:" + std::to_string(type));
	return of(d)->set_type_result;
}

int set_affinity(tarvo::irq_data* d, const tarvo::cpumask* mask, bool force)
{
	FakeChip* c = of(d);
	c->note(force ? "set_affinity:force" : "set_affinity");
	if (c->set_affinity_result >= 0 && c->fill_effective) {
		tarvo::cpumask one{};
		tarvo::cpumask_set_cpu(tarvo::cpumask_first(mask), &one);
		tarvo::irq_data_set_effective_affinity(d, &one);
	}
	return c->set_affinity_result;
}

int set_wake(tarvo::irq_data* d, unsigned int on)
{
	of(d)->note("set_wake:" + std::to_string(on));
	return 0;
}

int get_state(tarvo::irq_data* d, int which, bool* state)
{
	*state = which == tarvo::IRQ_LINE_STATE_ACTIVE && of(d)->active;
	return 0;
}

// The tree node caches exist before any test runs, as after start-up.
struct CachesEnvironment : ::testing::Environment {
	void SetUp() override
	{
		tarvo::radix_tree_cache_init();
		tarvo::maple_tree_cache_init();
	}
};
const auto* caches_env = ::testing::AddGlobalTestEnvironment(new CachesEnvironment);

} // namespace

FakeChip::FakeChip(const char* name, unsigned long flags)
{
	chip.name = name;
	chip.startup = startup;
	chip.shutdown = record<n_shutdown>;
	chip.enable = record<n_enable>;
	chip.disable = record<n_disable>;
	chip.ack = record<n_ack>;
	chip.mask = record<n_mask>;
	chip.unmask = record<n_unmask>;
	chip.eoi = record<n_eoi>;
	chip.retrigger = retrigger;
	chip.set_type = set_type;
	chip.set_affinity = set_affinity;
	chip.get_irqchip_state = get_state;
	chip.set_wake = set_wake;
	chip.flags = flags;
}

bool FakeChip::wait_for(const std::string& want) const
{
	for (int i = 0; i < 500; i++) {
		if (joined() == want)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

std::string FakeChip::joined() const
{
	std::lock_guard<std::mutex> g(calls_lock);
	std::string s;
	for (const auto& c : calls)
		s += (s.empty() ? "" : " ") + c;
	return s;
}

HardIrq::HardIrq()
{
	tarvo::arch_local_irq_disable();
	tarvo::preempt_count_add(tarvo::HARDIRQ_UNIT);
}

HardIrq::~HardIrq()
{
	tarvo::preempt_count_sub(tarvo::HARDIRQ_UNIT);
	tarvo::arch_local_irq_enable();
}

void fire(unsigned int irq)
{
	HardIrq ctx;
	tarvo::irq_desc_handle(tarvo::irq_desc_lookup(irq));
}

LogCapture::LogCapture()
{
	captured.clear();
	capture_console = tarvo::console{};
	tarvo::strcpy(capture_console.name, "irqcap");
	capture_console.write = capture_write;
	capture_console.index = -1;
	tarvo::register_console(&capture_console);
	captured.clear();
}

LogCapture::~LogCapture() { (void)tarvo::unregister_console(&capture_console); }
const std::string& LogCapture::text() const { return captured; }
void LogCapture::clear() { captured.clear(); }

Line::Line(FakeChip& chip, tarvo::irq_flow_handler_t handler, unsigned int status_set)
{
	int irq = tarvo::irq_alloc_descs(-1, 1, 1, -1);
	EXPECT_GT(irq, 0);
	irq_ = static_cast<unsigned int>(irq);
	EXPECT_EQ(tarvo::irq_set_chip_data(irq_, &chip), 0);
	tarvo::irq_set_chip_and_handler_name(irq_, &chip.chip, handler, "test");
	if (status_set)
		tarvo::irq_set_status_flags(irq_, status_set);
	chip.clear();
}

Line::~Line()
{
	tarvo::irq_free_descs(irq_, 1);
	tarvo_host::rcu_drain(); // descriptors go after a grace period
}

tarvo::irq_desc* Line::desc() const { return tarvo::irq_desc_lookup(irq_); }

tarvo::irq_result_t Handler::fn(unsigned int, void* dev_id)
{
	auto* h = static_cast<Handler*>(dev_id);
	h->calls++;
	return h->answer;
}

namespace {

struct FakeThread {
	std::thread thread;
	tarvo::task_struct* task = nullptr;
	std::atomic<bool> should_stop{false};
	int result = -4; // never started: interrupted
};

std::mutex threads_lock; // guards threads and names
std::map<tarvo::task_struct*, FakeThread*> threads;
std::vector<std::string> names;
thread_local FakeThread* self_thread;

} // namespace

std::vector<std::string> thread_names()
{
	std::lock_guard<std::mutex> g(threads_lock);
	return names;
}

long stack_dumps() { return dumps.load(); }
long bad_acks() { return acks.load(); }

} // namespace irq_test

namespace tarvo {

unsigned long jiffies = 1000;

void dump_stack() { irq_test::dumps++; }

void ack_bad_irq(unsigned int) { irq_test::acks++; }

// Binding a handler thread to CPUs: the host threads run anywhere.
int set_cpus_allowed_ptr(task_struct*, const cpumask*) { return 0; }

task_struct* kthread_create_on_node(int (*threadfn)(void* data), void* data, int, const char* namefmt, ...)
{
	char name[64];
	va_list args;
	va_start(args, namefmt);
	std::vsnprintf(name, sizeof(name), namefmt, args);
	va_end(args);

	auto* ft = new irq_test::FakeThread;
	std::atomic<task_struct*> published{nullptr};
	ft->thread = std::thread([ft, threadfn, data, &published] {
		irq_test::self_thread = ft;
		// Stopped until the first wake-up: the state is set before the
		// task is published, so that wake-up cannot be missed.
		set_current_state(TASK_UNINTERRUPTIBLE);
		ft->task = get_current();
		published.store(ft->task);
		schedule();
		if (!ft->should_stop.load())
			ft->result = threadfn(data);
	});
	while (!published.load())
		std::this_thread::yield();
	std::lock_guard<std::mutex> g(irq_test::threads_lock);
	irq_test::threads[ft->task] = ft;
	irq_test::names.push_back(name);
	return ft->task;
}

bool kthread_should_stop() { return irq_test::self_thread && irq_test::self_thread->should_stop.load(); }

int kthread_stop_put(task_struct* task)
{
	irq_test::FakeThread* ft;
	{
		std::lock_guard<std::mutex> g(irq_test::threads_lock);
		ft = irq_test::threads.at(task);
		irq_test::threads.erase(task);
	}
	ft->should_stop.store(true);
	(void)wake_up_process(task);
	ft->thread.join();
	int result = ft->result;
	delete ft;
	return result;
}

} // namespace tarvo
