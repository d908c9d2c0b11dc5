// Cache leaves in the deterministic cache-parameter layout. The older AMD
// processors describe their caches only as sizes in leaves 0x80000005 and
// 0x80000006; their leaves are made up in the same layout.
#include <asm/cache_leaves.h>
#include <asm/cpu_probe.h>
#include <tarvo/cacheinfo.h>
#include <tarvo/errno.h>

namespace tarvo {

namespace {

constexpr unsigned int X86_FEATURE_TOPOEXT = feature(6, 22);
constexpr unsigned int X86_FEATURE_AMD_DCM = feature(3, 27);
constexpr u32 CPUID_CACHE_PARAMS = 4, CPUID_AMD_CACHE_PARAMS = 0x8000001d;
constexpr u32 FULLY_ASSOCIATIVE = 0xffff;

cpuid_regs cpuid_at(u32 leaf, u32 sub)
{
	cpuid_regs r{};
	cpu_probe->cpuid(leaf, sub, &r);
	return r;
}

bool amd_like(const x86_cpu_info* c) { return c->vendor == X86_VENDOR_AMD || c->vendor == X86_VENDOR_HYGON; }

u32 cache_params_leaf(const x86_cpu_info* c) { return amd_like(c) ? CPUID_AMD_CACHE_PARAMS : CPUID_CACHE_PARAMS; }

u32 order_of(u32 n)
{
	u32 order = 0;
	while ((1u << order) < n)
		order++;
	return order;
}

// The older AMD leaves: 0 L1 data, 1 L1 instruction, 2 L2, 3 L3.
const u8 legacy_types[4] = {1, 2, 3, 3};
const u8 legacy_levels[4] = {1, 1, 2, 3};

u32 ways_of(u32 code)
{
	static const u16 ways[16] = {0, 1, 2, 0, 4, 0, 8, 0, 16, 0, 32, 48, 64, 96, 128, FULLY_ASSOCIATIVE};
	return code < 16 ? ways[code] : 0;
}

struct legacy_cache {
	u32 line, lines_per_tag, ways, size_kb;
};

// False when the leaf has no cache.
bool legacy_cache_of(const x86_cpu_info* c, u32 index, legacy_cache* out)
{
	if (index > 3)
		return false;
	const cpuid_regs l1 = cpuid_at(0x80000005, 0);
	const cpuid_regs l2 = cpuid_at(0x80000006, 0);
	u32 reg;
	switch (index) {
	case 0:
	case 1:
		reg = index == 0 ? l1.ecx : l1.edx;
		*out = {reg & 0xff, (reg >> 8) & 0xff, ways_of((reg >> 16) & 0xff), reg >> 24};
		break;
	case 2:
		reg = l2.ecx;
		// The record's cache size is the level-2 size; read it here when
		// the vendor set-up has not.
		*out = {reg & 0xff, (reg >> 8) & 0xf, ways_of((reg >> 12) & 0xf), c->cache_size ? c->cache_size : reg >> 16};
		break;
	default:
		reg = l2.edx;
		*out = {reg & 0xff, (reg >> 8) & 0xf, ways_of((reg >> 12) & 0xf), ((reg >> 18) & 0x3fff) * 512};
		if (cpu_has(c, X86_FEATURE_AMD_DCM)) {
			out->size_kb /= 2;
			out->ways /= 2;
		}
		break;
	}
	return reg && out->line;
}

void legacy_leaf(const x86_cpu_info* c, u32 index, u32 cores_per_package, cpuid4_regs* regs)
{
	*regs = {};
	legacy_cache lc;
	if (!legacy_cache_of(c, index, &lc))
		return;
	const u32 lines_per_tag = lc.lines_per_tag ? lc.lines_per_tag : 1;
	regs->eax = legacy_types[index] | legacy_levels[index] << 5 | 1u << 8 |
		    (lc.ways == FULLY_ASSOCIATIVE ? 1u << 9 : 0) | ((cores_per_package - 1) & 0x3f) << 26;
	regs->ebx = (lc.line - 1) | (lines_per_tag - 1) << 12 | ((lc.ways - 1) & 0x3ff) << 22;
	regs->ecx = lc.size_kb * 1024 / lc.line / (((lc.ways - 1) & 0x3ff) + 1) - 1;
}

} // namespace

u32 cache_leaf_count(const x86_cpu_info* c)
{
	const u32 leaf = cache_params_leaf(c);
	u32 n = 0;
	while (n < 32 && (cpuid_at(leaf, n).eax & 0x1f))
		n++;
	return n;
}

u32 cache_leaves_of(const x86_cpu_info* c, u32)
{
	if (c->vendor == X86_VENDOR_HYGON || (c->vendor == X86_VENDOR_AMD && cpu_has(c, X86_FEATURE_TOPOEXT)))
		return cache_leaf_count(c);
	if (c->vendor == X86_VENDOR_AMD) {
		if (c->ext_cpuid_level <= 0x80000005)
			return 0;
		return (cpuid_at(0x80000006, 0).edx >> 12) & 0xf ? 4 : 3;
	}
	return c->cpuid_level >= static_cast<int>(CPUID_CACHE_PARAMS) ? cache_leaf_count(c) : 0;
}

int cpuid4_lookup(const x86_cpu_info* c, u32 index, u32 cores_per_package, cpuid4_regs* regs)
{
	if (c->vendor == X86_VENDOR_AMD && !cpu_has(c, X86_FEATURE_TOPOEXT)) {
		legacy_leaf(c, index, cores_per_package, regs);
	} else {
		const cpuid_regs r = cpuid_at(cache_params_leaf(c), index);
		*regs = {r.eax, r.ebx, r.ecx, 0};
	}
	if (!(regs->eax & 0x1f))
		return -EIO;
	const u64 line = (regs->ebx & 0xfff) + 1, partitions = ((regs->ebx >> 12) & 0x3ff) + 1,
		  ways = ((regs->ebx >> 22) & 0x3ff) + 1, sets = static_cast<u64>(regs->ecx) + 1;
	regs->size = line * partitions * ways * sets;
	return 0;
}

u32 cpuid4_threads_sharing(const cpuid4_regs* regs) { return ((regs->eax >> 14) & 0xfff) + 1; }

void cache_leaf_from_regs(const cpuid4_regs* regs, u32 apicid, cache_leaf* leaf)
{
	static const cache_type types[4] = {CACHE_TYPE_NOCACHE, CACHE_TYPE_DATA, CACHE_TYPE_INST, CACHE_TYPE_UNIFIED};
	const u32 type = regs->eax & 0x1f;
	leaf->id = apicid >> order_of(cpuid4_threads_sharing(regs));
	leaf->attributes = CACHE_ID;
	leaf->type = type < 4 ? types[type] : CACHE_TYPE_NOCACHE;
	leaf->level = (regs->eax >> 5) & 7;
	leaf->coherency_line_size = (regs->ebx & 0xfff) + 1;
	leaf->physical_line_partition = ((regs->ebx >> 12) & 0x3ff) + 1;
	leaf->ways_of_associativity = ((regs->ebx >> 22) & 0x3ff) + 1;
	leaf->number_of_sets = regs->ecx + 1;
	leaf->size = static_cast<u32>(regs->size);
	leaf->priv = nullptr;
}

} // namespace tarvo
