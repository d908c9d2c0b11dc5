// The area tree under mmap, munmap, flag changes and mseal, compared page by
// page with a model: every page's flags, maximal merging of equal runs,
// offsets, and the address space's counters.
#include <functional>
#include <random>

#include "seams.h"

#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/rmap.h>
#include <tarvo/slab.h>

using namespace tarvo;

namespace mm_vma_test {
namespace {

constexpr unsigned long P = 4096;
constexpr unsigned long BASE = 0x10000000;
constexpr unsigned long PROT_RW = 3;
constexpr unsigned long PROT_R = 1;
constexpr unsigned long MAP_PRIVATE = 0x2;
constexpr unsigned long MAP_FIXED = 0x10;
constexpr unsigned long MAP_ANONYMOUS = 0x20;
constexpr unsigned long MAP_LOCKED = 0x2000;
constexpr unsigned long MAP_FIXED_NOREPLACE = 0x100000;
constexpr unsigned long MAYS = vmf::mayread | vmf::maywrite | vmf::mayexec;

struct seen_area {
	unsigned long start, end, flags, pgoff;
	bool operator==(const seen_area&) const = default;
};

std::ostream& operator<<(std::ostream& os, const seen_area& a)
{
	return os << std::hex << "[" << a.start << "," << a.end << ") f=" << a.flags << " off=" << a.pgoff;
}

// Page index -> the flags the page's area must have.
using page_model = std::map<unsigned long, unsigned long>;

unsigned long flags_for(unsigned long prot, bool locked)
{
	unsigned long f = prot | MAYS | (locked ? vmf::locked : 0);
	return (f & vmf::write) ? f | vmf::account : f;
}

class Areas : public AreaTest {
protected:
	long map(unsigned long addr, unsigned long len, unsigned long prot = PROT_RW, unsigned long extra = MAP_FIXED)
	{
		unsigned long populate;
		mmap_write_lock(&mm);
		unsigned long r = mmap_do_mapping(&mm, addr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS | extra, 0, 0, &populate);
		mmap_write_unlock(&mm);
		return static_cast<long>(r);
	}
	int unmap(unsigned long addr, unsigned long len) { return vm_munmap(&mm, addr, len); }

	// The core of a protection change: every area in the range gets `bit`
	// set or cleared.
	void set_flag(unsigned long start, unsigned long end, unsigned long bit, bool on)
	{
		mmap_write_lock(&mm);
		vm_area_struct* a = find_vma(&mm, start);
		vm_area_struct* prev = (a && a->start < start) ? a : find_vma_prev(&mm, start);
		while (a && a->start < end) {
			unsigned long nf = on ? a->vm_flags | bit : a->vm_flags & ~bit;
			if (nf == a->vm_flags) { // as every caller does: nothing to change
				prev = a;
				a = find_vma(&mm, a->end);
				continue;
			}
			vm_area_struct* r = area_change_flags(prev, a, std::max(start, a->start), std::min(end, a->end), nf);
			ASSERT_FALSE(IS_ERR(r)) << PTR_ERR(r);
			area_write_lock(r);
			r->vm_flags = nf;
			prev = r;
			a = find_vma(&mm, r->end);
		}
		mmap_write_unlock(&mm);
	}

	std::vector<seen_area> areas()
	{
		std::vector<seen_area> out;
		for (vm_area_struct* a = find_vma(&mm, 0); a; a = find_vma(&mm, a->end))
			out.push_back({a->start, a->end, a->vm_flags, a->page_offset});
		return out;
	}

	// Page -> (flags, page offset) of the area mapping it.
	static std::map<unsigned long, std::pair<unsigned long, unsigned long>> pages_of(const std::vector<seen_area>& v)
	{
		std::map<unsigned long, std::pair<unsigned long, unsigned long>> out;
		for (const seen_area& a : v)
			for (unsigned long p = a.start / P; p < a.end / P; p++)
				out[p] = {a.flags, a.pgoff + (p - a.start / P)};
		return out;
	}

	// Runs of equal flags, each one area with page_offset = start / 4096.
	static std::vector<seen_area> expected(const page_model& m)
	{
		std::vector<seen_area> out;
		for (auto [page, flags] : m) {
			if (!out.empty() && out.back().end == page * P && out.back().flags == flags)
				out.back().end += P;
			else
				out.push_back({page * P, page * P + P, flags, page});
		}
		return out;
	}

	void check(const page_model& m)
	{
		ASSERT_EQ(areas(), expected(m));
		unsigned long total = 0, locked = 0, data = 0;
		for (auto [page, f] : m) {
			total++;
			locked += (f & vmf::locked) != 0;
			data += vm_is_data_mapping(f);
		}
		EXPECT_EQ(mm.total_vm, total);
		EXPECT_EQ(mm.locked_vm, locked);
		EXPECT_EQ(mm.data_pages, data);
		EXPECT_EQ(static_cast<size_t>(mm.area_count), expected(m).size());
		EXPECT_EQ(percpu_counter_sum(&committed_pages), static_cast<long>(data)) << "writable private pages are charged";
	}

	static void model_map(page_model& m, unsigned long addr, unsigned long len, unsigned long flags)
	{
		for (unsigned long p = addr / P; p < (addr + len) / P; p++)
			m[p] = flags;
	}
	static void model_unmap(page_model& m, unsigned long addr, unsigned long len)
	{
		for (unsigned long p = addr / P; p < (addr + len) / P; p++)
			m.erase(p);
	}
	static bool model_any(const page_model& m, unsigned long addr, unsigned long len, unsigned long bit)
	{
		for (unsigned long p = addr / P; p < (addr + len) / P; p++)
			if (auto it = m.find(p); it != m.end() && (it->second & bit))
				return true;
		return false;
	}
	static bool model_full(const page_model& m, unsigned long addr, unsigned long len)
	{
		for (unsigned long p = addr / P; p < (addr + len) / P; p++)
			if (!m.count(p))
				return false;
		return true;
	}
};

// Each row: mappings made in order (page offsets from BASE, pages, prot,
// locked), one unmap, and the areas expected afterwards.
struct layout_row {
	const char* name;
	std::vector<std::tuple<unsigned long, unsigned long, unsigned long, bool>> maps;
	std::pair<unsigned long, unsigned long> unmap; // pages; {0, 0}: none
	std::vector<std::pair<unsigned long, unsigned long>> areas; // page ranges
};

TEST_F(Areas, MergeAndSplitTable)
{
	const layout_row rows[] = {
		{"adjacent anonymous ranges grow one area", {{0, 4, PROT_RW, false}, {4, 4, PROT_RW, false}}, {0, 0}, {{0, 8}}},
		{"a range before an area grows it downwards", {{4, 4, PROT_RW, false}, {0, 4, PROT_RW, false}}, {0, 0}, {{0, 8}}},
		{"filling a hole joins both sides",
		 {{0, 2, PROT_RW, false}, {4, 2, PROT_RW, false}, {2, 2, PROT_RW, false}}, {0, 0}, {{0, 6}}},
		{"only the locked flag differs: no merge", {{0, 4, PROT_RW, false}, {4, 4, PROT_RW, true}}, {0, 0}, {{0, 4}, {4, 8}}},
		{"other protection: no merge", {{0, 4, PROT_RW, false}, {4, 4, PROT_R, false}}, {0, 0}, {{0, 4}, {4, 8}}},
		{"unmapping the middle leaves two areas", {{0, 8, PROT_RW, false}}, {2, 3}, {{0, 2}, {5, 8}}},
		{"unmapping across two areas trims both", {{0, 4, PROT_RW, false}, {4, 4, PROT_R, false}}, {3, 2}, {{0, 3}, {5, 8}}},
		{"a fixed map over the middle of another protection splits in three",
		 {{0, 8, PROT_RW, false}, {3, 2, PROT_R, false}}, {0, 0}, {{0, 3}, {3, 5}, {5, 8}}},
		{"a fixed map over the middle with equal flags keeps one area",
		 {{0, 8, PROT_RW, false}, {3, 2, PROT_RW, false}}, {0, 0}, {{0, 8}}},
	};
	for (const layout_row& row : rows) {
		SCOPED_TRACE(row.name);
		for (auto [pg, n, prot, locked] : row.maps)
			ASSERT_EQ(map(BASE + pg * P, n * P, prot, MAP_FIXED | (locked ? MAP_LOCKED : 0)),
				  static_cast<long>(BASE + pg * P));
		if (row.unmap.second) {
			ASSERT_EQ(unmap(BASE + row.unmap.first * P, row.unmap.second * P), 0);
		}
		std::vector<std::pair<unsigned long, unsigned long>> got;
		for (const seen_area& a : areas()) {
			got.emplace_back((a.start - BASE) / P, (a.end - BASE) / P);
			EXPECT_EQ(a.pgoff, a.start / P) << "anonymous offsets follow the address";
		}
		EXPECT_EQ(got, row.areas);
		EXPECT_EQ(static_cast<size_t>(mm.area_count), row.areas.size());
		ASSERT_EQ(unmap(BASE, 64 * P), 0);
		EXPECT_EQ(mm.area_count, 0);
		EXPECT_EQ(mm.total_vm, 0u);
		EXPECT_EQ(percpu_counter_sum(&committed_pages), 0);
	}
}

TEST_F(Areas, UnmapArgumentsAndEmptyRanges)
{
	ASSERT_EQ(map(BASE, 4 * P), static_cast<long>(BASE));
	struct {
		unsigned long start, len;
		int err;
	} rows[] = {
		{BASE + 1, P, -EINVAL},             // unaligned start
		{BASE, 0, -EINVAL},                 // empty
		{BASE, ~0UL - P, -EINVAL},          // wraps
		{0xffff888000000000UL, P, -EINVAL}, // beyond the task's limit
		{TASK_SIZE_64 - P, 2 * P, -EINVAL}, // runs past the limit
		{BASE + 8 * P, 4 * P, 0},           // nothing mapped there
	};
	for (auto& r : rows) {
		EXPECT_EQ(unmap(r.start, r.len), r.err) << std::hex << r.start << " " << r.len;
		EXPECT_EQ(mm.area_count, 1);
	}
}

TEST_F(Areas, SplitAtTheAreaLimit)
{
	ASSERT_EQ(map(BASE, 4 * P), static_cast<long>(BASE));
	ASSERT_EQ(map(BASE + 8 * P, 4 * P, PROT_R), static_cast<long>(BASE + 8 * P));
	max_map_count = 2;
	auto before = areas();
	EXPECT_EQ(unmap(BASE + P, P), -ENOMEM) << "a hole in the middle needs one more area";
	EXPECT_EQ(areas(), before);
	EXPECT_EQ(unmap(BASE, P), 0) << "trimming an end needs no new area";
	EXPECT_EQ(unmap(BASE + 8 * P, 4 * P), 0) << "a whole area goes at the limit";
	EXPECT_EQ(mm.area_count, 1);
}

TEST_F(Areas, SealedAreasRefuseStructuralChanges)
{
	ASSERT_EQ(map(BASE, 4 * P), static_cast<long>(BASE));
	ASSERT_EQ(map(BASE + 4 * P, 4 * P, PROT_R), static_cast<long>(BASE + 4 * P));
	ASSERT_EQ(do_mseal(&mm, BASE + 4 * P, 4 * P, 0), 0);
	auto before = areas();
	EXPECT_EQ(unmap(BASE + 2 * P, 4 * P), -EPERM) << "a later area is sealed: no split of the first either";
	EXPECT_EQ(unmap(BASE + 5 * P, P), -EPERM);
	EXPECT_EQ(map(BASE + 4 * P, 2 * P), -EPERM) << "a fixed map over a seal";
	EXPECT_EQ(areas(), before);
	EXPECT_EQ(do_mseal(&mm, BASE + 4 * P, 4 * P, 0), 0) << "sealing again changes nothing";
	EXPECT_EQ(areas(), before);
	EXPECT_EQ(unmap(BASE, 4 * P), 0) << "the unsealed area still goes";
}

TEST_F(Areas, MsealArguments)
{
	ASSERT_EQ(map(BASE, 2 * P), static_cast<long>(BASE));
	ASSERT_EQ(map(BASE + 3 * P, 2 * P), static_cast<long>(BASE + 3 * P));
	EXPECT_EQ(do_mseal(&mm, BASE, 5 * P, 0), -ENOMEM) << "a hole";
	EXPECT_EQ(do_mseal(&mm, BASE, 2 * P, 1), -EINVAL) << "flags";
	EXPECT_EQ(do_mseal(&mm, BASE + 1, P, 0), -EINVAL) << "unaligned";
	EXPECT_EQ(do_mseal(&mm, BASE, ~0UL, 0), -EINVAL) << "wrapping length";
	EXPECT_EQ(do_mseal(&mm, BASE, 0, 0), 0);
	for (const seen_area& a : areas())
		EXPECT_FALSE(a.flags & vmf::sealed) << "nothing sealed after refusals";
	EXPECT_EQ(do_mseal(&mm, BASE + P, 3 * P + P, 0), -ENOMEM);
	EXPECT_EQ(do_mseal(&mm, BASE + P, P, 0), 0);
	auto a = areas();
	ASSERT_EQ(a.size(), 3u) << "sealing part of an area splits it";
	EXPECT_TRUE(a[1].flags & vmf::sealed);
	EXPECT_FALSE(a[0].flags & vmf::sealed);
}

TEST_F(Areas, FlagChangesSplitAndMergeBack)
{
	ASSERT_EQ(map(BASE, 8 * P), static_cast<long>(BASE));
	set_flag(BASE + 2 * P, BASE + 4 * P, vmf::seqread, true);
	EXPECT_EQ(areas().size(), 3u) << "the middle of an area with no mergeable neighbour";
	set_flag(BASE + 2 * P, BASE + 4 * P, vmf::seqread, false);
	EXPECT_EQ(areas().size(), 1u) << "both neighbours equal again: one area";
	set_flag(BASE, BASE + 2 * P, vmf::seqread, true);
	set_flag(BASE + 2 * P, BASE + 3 * P, vmf::seqread, true);
	auto a = areas();
	ASSERT_EQ(a.size(), 2u) << "a change at an area's start joins the area before";
	EXPECT_EQ(a[0].end, BASE + 3 * P);
	set_flag(BASE + 7 * P, BASE + 8 * P, vmf::randread, true);
	set_flag(BASE + 6 * P, BASE + 7 * P, vmf::randread, true);
	a = areas();
	ASSERT_EQ(a.size(), 3u) << "a change at an area's end joins the area after";
	EXPECT_EQ(a[2].start, BASE + 6 * P);
	EXPECT_EQ(a[2].pgoff, (BASE + 6 * P) / P);
	mmap_write_lock(&mm);
	vm_area_struct* special = find_vma(&mm, BASE);
	vm_area_struct* r = area_change_flags(nullptr, special, BASE, BASE + P, special->vm_flags | vmf::io);
	ASSERT_FALSE(IS_ERR(r));
	r->vm_flags |= vmf::io;
	mmap_write_unlock(&mm);
	EXPECT_EQ(areas().size(), 4u) << "special areas never merge";
}

int close_calls;
const vm_operations_struct closing_ops{.on_close = [](vm_area_struct*) { close_calls++; }};

TEST_F(Areas, AreasWithCloseHooksAreNotSwallowed)
{
	ASSERT_EQ(map(BASE, 2 * P), static_cast<long>(BASE));
	ASSERT_EQ(map(BASE + 4 * P, 2 * P), static_cast<long>(BASE + 4 * P));
	find_vma(&mm, BASE + 4 * P)->vm_ops = &closing_ops;
	ASSERT_EQ(map(BASE + 2 * P, 2 * P), static_cast<long>(BASE + 2 * P));
	auto a = areas();
	ASSERT_EQ(a.size(), 2u) << "the merge is reduced to the left neighbour";
	EXPECT_EQ(a[0].end, BASE + 4 * P);
	close_calls = 0;
	ASSERT_EQ(unmap(BASE + 4 * P, 2 * P), 0);
	EXPECT_EQ(close_calls, 1) << "the hook runs when the area goes";
}

TEST_F(Areas, ForkedAreasKeepTheirAnonymousFamilies)
{
	ASSERT_EQ(map(BASE, 2 * P), static_cast<long>(BASE));
	mmap_write_lock(&mm);
	vm_area_struct* a = find_vma(&mm, BASE);
	ASSERT_EQ(anon_vma_prepare(a), 0);
	// A second chain, as a child inherits from its parent's family.
	vm_area_struct* donor = vma_alloc_for_mm(&mm);
	ASSERT_EQ(anon_vma_prepare(donor), 0);
	ASSERT_EQ(anon_vma_clone(a, donor), 0);
	unlink_anon_vmas(donor);
	kfree(donor);
	mmap_write_unlock(&mm);
	ASSERT_EQ(anon_chain_count(a), 2u);
	ASSERT_EQ(map(BASE + 2 * P, 2 * P), static_cast<long>(BASE + 2 * P));
	EXPECT_EQ(areas().size(), 2u) << "a forked area does not take a range without a record";
	ASSERT_EQ(unmap(BASE + 2 * P, 2 * P), 0);

	ASSERT_EQ(map(BASE + 8 * P, 2 * P), static_cast<long>(BASE + 8 * P));
	mmap_write_lock(&mm);
	vm_area_struct* b = find_vma(&mm, BASE + 8 * P);
	ASSERT_EQ(anon_vma_prepare(b), 0);
	mmap_write_unlock(&mm);
	ASSERT_EQ(map(BASE + 10 * P, 2 * P), static_cast<long>(BASE + 10 * P));
	EXPECT_EQ(areas().size(), 2u) << "an area with one chain takes the new range";
	ASSERT_EQ(unmap(BASE + 9 * P, 2 * P), 0);
	EXPECT_EQ(anon_chain_count(find_vma(&mm, BASE + 11 * P)), 1u) << "a split copies the chains";
}

TEST_F(Areas, FixedNoReplaceAndCommitRefusal)
{
	ASSERT_EQ(map(BASE, 4 * P), static_cast<long>(BASE));
	auto before = areas();
	EXPECT_EQ(map(BASE + 2 * P, 4 * P, PROT_RW, MAP_FIXED_NOREPLACE), -EEXIST);
	refuse_commit = true;
	EXPECT_EQ(map(BASE + 2 * P, 4 * P), -ENOMEM) << "two new writable pages need a charge";
	EXPECT_EQ(areas(), before);
	EXPECT_EQ(map(BASE, 4 * P), static_cast<long>(BASE)) << "replacing charged pages needs no new charge";
	EXPECT_EQ(map(BASE + 8 * P, 4 * P, PROT_R), static_cast<long>(BASE + 8 * P)) << "read-only is not charged";
	refuse_commit = false;
	EXPECT_EQ(percpu_counter_sum(&committed_pages), 4);
}

TEST_F(Areas, MappingArguments)
{
	unsigned long populate = 1;
	mmap_write_lock(&mm);
	auto call = [&](unsigned long addr, unsigned long len, unsigned long flags, unsigned long pgoff = 0) {
		return static_cast<long>(mmap_do_mapping(&mm, addr, len, PROT_RW, flags, 0, pgoff, &populate));
	};
	EXPECT_EQ(call(0, 0, MAP_PRIVATE | MAP_ANONYMOUS), -EINVAL);
	EXPECT_EQ(call(0, ~0UL - 10, MAP_PRIVATE | MAP_ANONYMOUS), -ENOMEM) << "a length that wraps";
	EXPECT_EQ(call(0, P, 0x3 | MAP_ANONYMOUS), -EINVAL) << "anonymous shared-validate";
	EXPECT_EQ(call(0, P, MAP_PRIVATE), -ENODEV) << "no files yet";
	EXPECT_EQ(call(0xffff888000000000UL, P, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED), -ENOMEM)
		<< "a fixed address in the kernel half";
	EXPECT_EQ(call(TASK_SIZE_64 - P, 2 * P, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED), -ENOMEM)
		<< "past the task's limit";
	EXPECT_EQ(call(0, P, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED), -EPERM) << "below mmap_min_addr";
	EXPECT_EQ(call(0x100, P, MAP_PRIVATE | MAP_ANONYMOUS), 0x7ffff7ffe000L)
		<< "a hint rounding down to 0 is no hint: the top-down search";
	EXPECT_EQ(call(0x2345, P, MAP_PRIVATE | MAP_ANONYMOUS), 0x2000L) << "a free hint is taken, page aligned";
	EXPECT_EQ(call(0x2000, P, MAP_PRIVATE | MAP_ANONYMOUS), 0x7ffff7ffd000L) << "a taken hint is searched past";
	mmap_write_unlock(&mm);
}

// Every allocation of an unmap and of a seal failing in turn: a refused call
// leaves every page mapped as it was (an area may stay split in two equal
// halves, as after any refused split of a later area).
TEST_F(Areas, AllocationFailuresChangeNothing)
{
	ASSERT_EQ(map(BASE, 16 * P), static_cast<long>(BASE));
	ASSERT_EQ(map(BASE + 16 * P, 4 * P, PROT_R), static_cast<long>(BASE + 16 * P));
	const auto before = areas();
	const std::function<long()> ops[] = {
		[&] { return static_cast<long>(unmap(BASE + 2 * P, 2 * P)); },
		[&] { return static_cast<long>(unmap(BASE + 14 * P, 4 * P)); },
		[&] { return do_mseal(&mm, BASE + 3 * P, 2 * P, 0) ? -1L : 0L; },
	};
	for (size_t i = 0; i < std::size(ops); i++) {
		int failures = 0;
		for (unsigned long nth = 1; nth < 20; nth++) {
			tarvo_host::fail_allocations(nth);
			long r = ops[i]();
			tarvo_host::fail_allocations(0);
			if (r == 0)
				break;
			failures++;
			ASSERT_EQ(r, i == 2 ? -1 : -ENOMEM) << "op " << i << " nth " << nth;
			ASSERT_EQ(pages_of(areas()), pages_of(before)) << "op " << i << " nth " << nth;
			EXPECT_EQ(mm.total_vm, 20u);
		}
		EXPECT_GT(failures, 0) << "op " << i << " allocates";
		if (i < 2) {
			ASSERT_EQ(map(BASE, 16 * P), static_cast<long>(BASE));
			ASSERT_EQ(map(BASE + 16 * P, 4 * P, PROT_R), static_cast<long>(BASE + 16 * P));
			ASSERT_EQ(pages_of(areas()), pages_of(before));
		}
	}
}

TEST_F(Areas, RandomOperationsAgainstThePageModel)
{
	std::mt19937_64 rng(7);
	page_model m;
	constexpr unsigned long window = 48;
	for (int step = 0; step < 3000; step++) {
		unsigned long pg = rng() % window, n = 1 + rng() % 8;
		unsigned long addr = BASE + pg * P, len = n * P;
		switch (rng() % 5) {
		case 0:
		case 1: {
			unsigned long prot = rng() % 3 == 0 ? PROT_R : PROT_RW;
			bool locked = rng() % 4 == 0;
			long r = map(addr, len, prot, MAP_FIXED | (locked ? MAP_LOCKED : 0));
			if (model_any(m, addr, len, vmf::sealed)) {
				ASSERT_EQ(r, -EPERM);
			} else {
				ASSERT_EQ(r, static_cast<long>(addr));
				model_map(m, addr, len, flags_for(prot, locked));
			}
			break;
		}
		case 2: {
			int r = unmap(addr, len);
			if (model_any(m, addr, len, vmf::sealed)) {
				ASSERT_EQ(r, -EPERM);
			} else {
				ASSERT_EQ(r, 0);
				model_unmap(m, addr, len);
			}
			break;
		}
		case 3: {
			bool on = rng() % 2;
			set_flag(addr, addr + len, vmf::seqread, on);
			for (unsigned long p = pg; p < pg + n; p++)
				if (auto it = m.find(BASE / P + p); it != m.end())
					it->second = on ? it->second | vmf::seqread : it->second & ~vmf::seqread;
			break;
		}
		case 4:
			if (rng() % 8)
				break;
			if (model_full(m, addr, len)) {
				ASSERT_EQ(do_mseal(&mm, addr, len, 0), 0);
				for (unsigned long p = pg; p < pg + n; p++)
					m[BASE / P + p] |= vmf::sealed;
			} else {
				ASSERT_EQ(do_mseal(&mm, addr, len, 0), -ENOMEM);
			}
			break;
		}
		SCOPED_TRACE(step);
		check(m);
		if (HasFatalFailure() || HasNonfatalFailure())
			return;
	}
}

// Readers share the lock; the write epoch moves on taking the write side and
// on downgrading it, which ends the write locks of the areas stamped under it
// while the downgraded holder keeps reading beside other readers.
TEST_F(AreaTest, MmapLockSharesReadersAndMovesTheEpoch)
{
	mmap_read_lock(&mm);
	ASSERT_EQ(mmap_read_lock_killable(&mm), 0);
	ASSERT_TRUE(mmap_read_trylock(&mm));
	for (int i = 0; i < 3; i++)
		mmap_read_unlock(&mm);

	vm_area_struct* area = vma_alloc_for_mm(&mm);
	ASSERT_NE(area, nullptr);
	const u32 epoch = mm.write_epoch;
	mmap_write_lock(&mm);
	EXPECT_EQ(mm.write_epoch, epoch + 1);
	EXPECT_FALSE(mmap_read_trylock(&mm));
	area_write_lock(area);
	EXPECT_TRUE(area_is_write_locked(area));
	mmap_write_downgrade(&mm);
	EXPECT_EQ(mm.write_epoch, epoch + 2);
	EXPECT_FALSE(area_is_write_locked(area));
	EXPECT_TRUE(mmap_read_trylock(&mm));
	mmap_read_unlock(&mm);
	mmap_read_unlock(&mm);

	ASSERT_EQ(mmap_write_lock_killable(&mm), 0);
	EXPECT_EQ(mm.write_epoch, epoch + 3);
	mmap_write_unlock(&mm);
	EXPECT_EQ(mm.write_epoch, epoch + 4);
	area_record_free(area);
}

} // namespace
} // namespace mm_vma_test
