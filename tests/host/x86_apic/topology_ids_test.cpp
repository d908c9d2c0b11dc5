// Topology from recorded CPUID leaves: the domain shifts and the IDs of
// each APIC ID for QEMU's sockets/cores/threads layouts, with and without
// the extended topology leaf and the cache parameter leaf.
#include <gtest/gtest.h>

#include <map>
#include <utility>

#include <asm/cpu_probe.h>
#include <asm/topology_reg.h>

using namespace tarvo;

namespace tarvo {
const cpu_probe_ops* cpu_probe;
}

namespace {

std::map<std::pair<u32, u32>, cpuid_regs> leaves;

void recorded_cpuid(u32 leaf, u32 sub, cpuid_regs* out)
{
	auto it = leaves.find({ leaf, sub });
	*out = it == leaves.end() ? cpuid_regs{} : it->second;
}

const cpu_probe_ops recorded_probe = { recorded_cpuid, nullptr, nullptr, nullptr, nullptr, nullptr };

// Extended topology leaf levels: (shift, processors at this level, type).
cpuid_regs level(u32 shift, u32 count, u32 type, u32 sub) { return { shift, count, (type << 8) | sub, 0 }; }
// A cache parameter entry: data or unified cache of `level` shared by `sharing` IDs.
cpuid_regs cache(u32 lvl, u32 sharing) { return { 1u | (lvl << 5) | ((sharing - 1) << 14), 0, 0, 0 }; }

struct Case {
	const char* what;
	u32 threads, cores; // per core, per package
	bool ext_leaf, cache_leaf;
	u32 apicid;
	u32 smt_shift, pkg_shift;
	u32 pkg_id, core_id, llc_id, l2c_id;
};

TEST(TopologyIds, ShiftsAndIdsFromTheLeaves)
{
	const Case cases[] = {
		{ "2 sockets x 2 cores x 2 threads, thread 1 of core 1 in socket 1", 2, 2, true, true, 7, 1, 2, 1, 1, 1, 3 },
		{ "same CPU without cache leaves: the package is the LLC", 2, 2, true, false, 7, 1, 2, 1, 1, 1, 0xffff },
		{ "4 sockets of one core", 1, 1, true, false, 3, 0, 0, 3, 0, 3, 0xffff },
		{ "8 cores in one socket, by leaf 1 alone", 1, 8, false, false, 5, 0, 3, 0, 5, 0, 0xffff },
	};
	for (const Case& c : cases) {
		leaves.clear();
		x86_cpu_info info{};
		info.cpuid_level = c.ext_leaf ? 0xd : 1;
		if (c.cache_leaf) {
			info.cpuid_level = 0xd;
			leaves[{ 4, 0 }] = cache(1, c.threads);
			leaves[{ 4, 1 }] = cache(2, c.threads);
			leaves[{ 4, 2 }] = cache(3, c.threads * c.cores);
		}
		u32 smt = c.threads > 1 ? (c.threads > 2 ? 2 : 1) : 0;
		if (c.ext_leaf) {
			leaves[{ 0xb, 0 }] = level(smt, c.threads, 1, 0);
			leaves[{ 0xb, 1 }] = level(c.pkg_shift, c.threads * c.cores, 2, 1);
		} else {
			info.capability[0] |= 1u << 28; // logical processor count valid
			leaves[{ 1, 0 }] = { 0, (c.threads * c.cores) << 16, 0, 0 };
		}
		cpu_probe = &recorded_probe;
		u32 shifts[TOPO_MAX_DOMAIN];
		topo_shifts_scan(&info, shifts);
		EXPECT_EQ(shifts[TOPO_SMT_DOMAIN], c.smt_shift) << c.what;
		EXPECT_EQ(shifts[TOPO_PKG_DOMAIN], c.pkg_shift) << c.what;
		for (unsigned int d = 0; d < TOPO_MAX_DOMAIN; d++)
			x86_topo_system.dom_shifts[d] = shifts[d];
		topo_cpu_ids_set(&info, c.apicid);
		EXPECT_EQ(info.topo.apicid, c.apicid) << c.what;
		EXPECT_EQ(info.topo.pkg_id, c.pkg_id) << c.what;
		EXPECT_EQ(info.topo.core_id, c.core_id) << c.what;
		EXPECT_EQ(info.topo.llc_id, c.llc_id) << c.what;
		EXPECT_EQ(info.topo.l2c_id, c.l2c_id) << c.what;
	}
}

} // namespace
