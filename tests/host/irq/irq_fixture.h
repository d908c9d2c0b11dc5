// Test support for the interrupt core: fake chips that record what the core
// asks of them, descriptors made for one test, a log capture, and hard
// interrupt context for running flow handlers.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tarvo/interrupt.h>
#include <tarvo/irqdesc.h>
#include <tarvo/irqdomain.h>

namespace irq_test {

// A controller whose operations append their names to `calls`.
struct FakeChip {
	tarvo::irq_chip chip{};
	std::vector<std::string> calls; // guarded by calls_lock (handler threads call too)
	mutable std::mutex calls_lock;
	int retrigger_result = 0;      // nonzero: the hardware resends
	int set_type_result = 0;       // what set_type answers
	bool active = false;	       // get_irqchip_state(ACTIVE)
	int set_affinity_result = 0;   // IRQ_SET_* or an error
	bool fill_effective = true;    // set_affinity updates the effective mask

	// Every operation present; remove what a case needs absent.
	explicit FakeChip(const char* name = "fake", unsigned long flags = 0);
	std::string joined() const;
	void clear()
	{
		std::lock_guard<std::mutex> g(calls_lock);
		calls.clear();
	}
	void note(std::string call)
	{
		std::lock_guard<std::mutex> g(calls_lock);
		calls.push_back(std::move(call));
	}
	// Waits (up to a few seconds) until the joined calls equal `want`.
	bool wait_for(const std::string& want) const;
};

// Hard-interrupt context on the calling thread, as the entry code makes it.
class HardIrq {
public:
	HardIrq();
	~HardIrq();
	HardIrq(const HardIrq&) = delete;
	HardIrq& operator=(const HardIrq&) = delete;
};

// Runs a descriptor's flow handler as an interrupt would.
void fire(unsigned int irq);

// Log lines printed while the capture exists.
class LogCapture {
public:
	LogCapture();
	~LogCapture();
	LogCapture(const LogCapture&) = delete;
	LogCapture& operator=(const LogCapture&) = delete;
	const std::string& text() const;
	bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }
	void clear();
};

// A descriptor for one test with a fake chip and a flow handler; freed at
// the end of the test.
class Line {
public:
	Line(FakeChip& chip, tarvo::irq_flow_handler_t handler, unsigned int status_set = 0);
	~Line();
	Line(const Line&) = delete;
	Line& operator=(const Line&) = delete;
	unsigned int irq() const { return irq_; }
	tarvo::irq_desc* desc() const;
	unsigned int state() const { return desc()->common.state; }

private:
	unsigned int irq_;
};

// A handler action that counts its calls and answers as told.
struct Handler {
	int calls = 0;
	tarvo::irq_result_t answer = tarvo::IRQ_HANDLED;
	static tarvo::irq_result_t fn(unsigned int irq, void* dev_id);
};

// Kernel threads are host threads here: created stopped, started by their
// first wake-up, stopped by kthread_stop_put. Names of those made so far.
std::vector<std::string> thread_names();

long stack_dumps();
long bad_acks();

} // namespace irq_test
