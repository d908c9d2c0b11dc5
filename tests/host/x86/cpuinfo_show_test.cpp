// /proc/cpuinfo records: the whole text of a record, and the lines that
// come and go with the record's contents.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <asm/cpu_bugs.h>
#include <asm/cpuinfo.h>
#include <tarvo/seq_file.h>

using namespace tarvo;

namespace {

std::string record(const x86_cpu_info& c, const cpuinfo_context& ctx)
{
	static char buf[8192];
	seq_file m{};
	m.sf_buf = buf;
	m.sf_size = sizeof(buf);
	cpuinfo_show_record(&m, &c, &ctx);
	return std::string(buf, m.sf_count);
}

x86_cpu_info sample()
{
	x86_cpu_info c{};
	c.cpu_index = 3;
	std::strcpy(c.vendor_id, "GenuineIntel");
	std::strcpy(c.model_id, "Test CPU");
	c.family = 6;
	c.model = 0x55;
	c.stepping = 4;
	c.cpuid_level = 22;
	c.microcode = 0x2006e05;
	c.cache_size = 16896;
	c.topo.pkg_id = 1;
	c.topo.core_id = 2;
	c.topo.apicid = c.topo.initial_apicid = 37;
	for (unsigned int f : {X86_FEATURE_FPU, X86_FEATURE_TSC, X86_FEATURE_VMX, X86_FEATURE_HYPERVISOR})
		set_cpu_cap(&c, f);
	set_cpu_cap(&c, X86_BUG_SPECTRE_V1);
	set_cpu_cap(&c, X86_BUG_VMSCAPE);
	c.vmx_caps[0] = 1u << 5;
	c.vmx_caps[2] = 1u << 1 | 1u << 31;
	c.loops_per_jiffy = 10377384;
	c.tlb_size = 1536;
	c.clflush_size = 64;
	c.cache_alignment = 64;
	c.phys_bits = 46;
	c.virt_bits = 48;
	c.power = 1u << 8 | 1u << 9 | 1u << 20;
	return c;
}

const cpuinfo_context ctx = {2500123, 4, 2};

TEST(CpuinfoShow, WholeRecord)
{
	EXPECT_EQ(record(sample(), ctx), "processor\t: 3\n"
					 "vendor_id\t: GenuineIntel\n"
					 "cpu family\t: 6\n"
					 "model\t\t: 85\n"
					 "model name\t: Test CPU\n"
					 "stepping\t: 4\n"
					 "microcode\t: 0x2006e05\n"
					 "cpu MHz\t\t: 2500.123\n"
					 "cache size\t: 16896 KB\n"
					 "physical id\t: 1\n"
					 "siblings\t: 4\n"
					 "core id\t\t: 2\n"
					 "cpu cores\t: 2\n"
					 "apicid\t\t: 37\n"
					 "initial apicid\t: 37\n"
					 "fpu\t\t: yes\n"
					 "fpu_exception\t: yes\n"
					 "cpuid level\t: 22\n"
					 "wp\t\t: yes\n"
					 "flags\t\t: fpu tsc vmx hypervisor\n"
					 "vmx flags\t: vnmi ept notify_vm_exiting\n"
					 "bugs\t\t: spectre_v1 vmscape\n"
					 "bogomips\t: 2075.47\n"
					 "TLB size\t: 1536 4K pages\n"
					 "clflush size\t: 64\n"
					 "cache_alignment\t: 64\n"
					 "address sizes\t: 46 bits physical, 48 bits virtual\n"
					 "power management: cpb [20]\n"
					 "\n");
}

TEST(CpuinfoShow, OptionalLines)
{
	struct row {
		const char* what;
		void (*change)(x86_cpu_info*);
		std::vector<const char*> present, absent;
	};
	const row rows[] = {
		{"no CPUID and stepping 0",
		 [](x86_cpu_info* c) {
			 c->cpuid_level = -1;
			 c->stepping = 0;
		 },
		 {"stepping\t: unknown\n", "cpuid level\t: -1\n"},
		 {"stepping\t: 0"}},
		{"stepping 0 with CPUID", [](x86_cpu_info* c) { c->stepping = 0; }, {"stepping\t: 0\n"}, {}},
		{"no microcode revision or cache size",
		 [](x86_cpu_info* c) {
			 c->microcode = 0;
			 c->cache_size = 0;
		 },
		 {},
		 {"microcode", "cache size"}},
		{"no time-stamp counter", [](x86_cpu_info* c) { clear_cpu_cap_bit(c, X86_FEATURE_TSC); }, {}, {"cpu MHz"}},
		{"VMX words empty", [](x86_cpu_info* c) { c->vmx_caps[0] = 0; }, {}, {"vmx flags"}},
		{"no TLB size", [](x86_cpu_info* c) { c->tlb_size = 0; }, {}, {"TLB size"}},
		{"empty names", [](x86_cpu_info* c) { c->vendor_id[0] = c->model_id[0] = '\0'; },
		 {"vendor_id\t: unknown\n", "model name\t: unknown\n"}, {}},
		{"no power bits", [](x86_cpu_info* c) { c->power = 0; }, {"power management:\n\n"}, {}},
	};
	for (const row& r : rows) {
		x86_cpu_info c = sample();
		r.change(&c);
		const std::string text = record(c, ctx);
		for (const char* p : r.present)
			EXPECT_NE(text.find(p), std::string::npos) << r.what << ": " << p;
		for (const char* a : r.absent)
			EXPECT_EQ(text.find(a), std::string::npos) << r.what << ": " << a;
	}
}

} // namespace
