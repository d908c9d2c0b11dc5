// /proc/cpuinfo: one record per online CPU.
#pragma once

#include <asm/cpufeature.h>

namespace tarvo {

struct seq_file;

constexpr unsigned int NVMXINTS = 5;
constexpr unsigned int X86_FEATURE_VMX = feature(4, 5);

// What a record shows beyond the CPU's own identification.
struct cpuinfo_context {
	unsigned int khz;	    // current frequency
	unsigned int siblings;	    // CPUs of its package
	unsigned int booted_cores;  // cores of its package that run
};

void cpuinfo_show_record(seq_file* m, const x86_cpu_info* c, const cpuinfo_context* ctx);

} // namespace tarvo
