// What the x86 host tests share: the captured kernel log, and the kernel
// services the code under test calls, played by the tests.
#pragma once

#include <map>
#include <string>
#include <utility>

#include <asm/cpu_probe.h>

namespace x86_host {

// Everything printed since the last clear.
std::string& log();
void log_clear();
// Times panic was called, and its last message.
int panics();
const std::string& last_panic();
// Physical memory that responds to the memory-map probe: [0, end).
void ram_responds_below(unsigned long long end);

// A processor made of tables: CPUID leaves by (leaf, subleaf), absent ones
// reading as zeros, and MSRs, absent ones faulting; writes store.
std::map<std::pair<tarvo::u32, tarvo::u32>, tarvo::cpuid_regs>& table_cpuid();
std::map<tarvo::u32, tarvo::u64>& table_msrs();
const tarvo::cpu_probe_ops* table_probe();

} // namespace x86_host
