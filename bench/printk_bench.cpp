// Storing messages in the kernel log, beside formatting the same lines into
// a plain buffer: records per second with 1, 2 and 8 writer threads, no
// console attached (the cost of the lockless ring and the printing path).
#include <cstdio>

#include <benchmark/benchmark.h>

#include <tarvo/printk.h>

#include "../kernel/printk/internal.h"
#include "tarvo_host.h"

namespace {

constexpr const char* LINE = "eth%d: link up, %u Mbps, %s duplex, irq %d, status %#x\n";

void per_thread_setup(const benchmark::State& state)
{
	tarvo::log_percpu_ready = true;
	tarvo_host::set_current_cpu(static_cast<unsigned int>(state.thread_index()));
}

void BM_printk_store(benchmark::State& state)
{
	per_thread_setup(state);
	unsigned int n = 0;
	for (auto _ : state) {
		int len = tarvo::_printk(KERN_INFO "eth%d: link up, %u Mbps, %s duplex, irq %d, status %#x\n",
					 state.thread_index(), n++, "full", 11, 0x80u);
		benchmark::DoNotOptimize(len);
	}
	state.SetItemsProcessed(state.iterations());
}

void BM_snprintf_same_line(benchmark::State& state)
{
	per_thread_setup(state);
	char buf[1024];
	unsigned int n = 0;
	const char* fmt = LINE;
	benchmark::DoNotOptimize(fmt);
	for (auto _ : state) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
		int len = std::snprintf(buf, sizeof(buf), fmt, state.thread_index(), n++, "full", 11, 0x80u);
#pragma GCC diagnostic pop
		benchmark::DoNotOptimize(len);
		benchmark::DoNotOptimize(buf);
	}
	state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_printk_store)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK(BM_snprintf_same_line)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

} // namespace
