// Dynamic chunks: allocation past the first chunk, population, frees and
// release by the balance work, failure injection, and the chunk hints held
// against a brute-force model of the used map.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <tarvo/bitops.h>

#include "percpu_fixture.h"
#include "tarvo_host.h"

using namespace tarvo;
using namespace percpu_test;

namespace {

class Chunks : public FirstChunk {
protected:
	struct Area {
		void* handle;
		size_t size;
		int tag;
	};
	std::vector<Area> live;

	void TearDown() override
	{
		tarvo_host::fail_allocations(0);
		FirstChunk::TearDown();
	}

	static unsigned char pattern(int tag, unsigned int cpu, size_t i)
	{
		return static_cast<unsigned char>(tag * 31 + cpu * 7 + i);
	}

	void* alloc(size_t size, size_t align = 4, gfp_t gfp = GFP_KERNEL)
	{
		void* h = pcpu_alloc_noprof(size, align, false, gfp);
		if (!h)
			return nullptr;
		int tag = static_cast<int>(live.size()) + 1;
		for (unsigned int cpu = 0; cpu < ncpus; cpu++) {
			auto* p = static_cast<unsigned char*>(per_cpu_ptr(h, cpu));
			for (size_t i = 0; i < size; i++) {
				EXPECT_EQ(p[i], 0) << "not zeroed";
				p[i] = pattern(tag, cpu, i);
			}
		}
		live.push_back({h, size, tag});
		return h;
	}

	// Every live area still holds what was written into each CPU's copy.
	void check_live()
	{
		for (const Area& a : live)
			for (unsigned int cpu = 0; cpu < ncpus; cpu++) {
				auto* p = static_cast<unsigned char*>(per_cpu_ptr(a.handle, cpu));
				for (size_t i = 0; i < a.size; i++)
					ASSERT_EQ(p[i], pattern(a.tag, cpu, i)) << "area " << a.tag << " cpu " << cpu;
			}
	}

	void release(size_t index)
	{
		free_percpu(live[index].handle);
		live.erase(live.begin() + static_cast<long>(index));
	}

	static pcpu_chunk* chunk_of(void* handle)
	{
		unsigned long addr = reinterpret_cast<unsigned long>(handle) + pcpu_handle_delta;
		for (int slot = 0; slot < pcpu_slot_count; slot++)
			for (list_links* pos = pcpu_slots[slot].next; pos != &pcpu_slots[slot]; pos = pos->next) {
				pcpu_chunk* c = list_entry(pos, pcpu_chunk, list_link);
				unsigned long base = reinterpret_cast<unsigned long>(c->base_addr);
				if (addr >= base && addr < base + c->page_total * PAGE_SIZE)
					return c;
			}
		return nullptr;
	}

	static int chunks_in(int slot)
	{
		int n = 0;
		for (list_links* pos = pcpu_slots[slot].next; pos != &pcpu_slots[slot]; pos = pos->next)
			n++;
		return n;
	}

	static int empty_backed_pages()
	{
		int n = 0;
		for (int slot = 0; slot < pcpu_slot_count; slot++)
			for (list_links* pos = pcpu_slots[slot].next; pos != &pcpu_slots[slot]; pos = pos->next) {
				pcpu_chunk* c = list_entry(pos, pcpu_chunk, list_link);
				if (!c->set_aside)
					n += c->empty_mapped;
			}
		return n;
	}

	// Takes the first chunk's dynamic space so that later requests need
	// dynamic chunks.
	void fill_first_chunk()
	{
		ASSERT_NE(alloc(32768), nullptr);
		ASSERT_NE(alloc(4084), nullptr);
		ASSERT_EQ(pcpu_first_chunk->bytes_free, 0);
	}

	static size_t count(const std::string& text, const std::string& what)
	{
		size_t n = 0;
		for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
			n++;
		return n;
	}
};

TEST_F(Chunks, AllocationPastTheFirstChunkBacksEveryCpu)
{
	fill_first_chunk();
	void* h = alloc(12000, 64);
	ASSERT_NE(h, nullptr);
	pcpu_chunk* c = chunk_of(h);
	ASSERT_NE(c, nullptr);
	EXPECT_NE(c, pcpu_first_chunk);
	EXPECT_EQ(fake_backing::stats().chunks_live, 1);
	size_t off = reinterpret_cast<unsigned long>(h) + pcpu_handle_delta - reinterpret_cast<unsigned long>(c->base_addr);
	EXPECT_EQ(off % 64, 0u);
	// Exactly the pages under the area are backed, in every unit.
	for (unsigned int cpu = 0; cpu < ncpus; cpu++)
		for (int page = 0; page < c->page_total; page++)
			EXPECT_EQ(fake_backing::page_backed(c, cpu, page), page >= static_cast<int>(off / PAGE_SIZE) &&
									 page <= static_cast<int>((off + 11999) / PAGE_SIZE))
				<< "cpu " << cpu << " page " << page;
	EXPECT_EQ(c->pages_mapped, static_cast<int>((off + 11999) / PAGE_SIZE - off / PAGE_SIZE + 1));
	EXPECT_EQ(percpu_pages_in_use(), pcpu_mapped_pages_total * ncpus);
	check_live();
	EXPECT_EQ(fake_backing::stats().misuse, 0);
}

TEST_F(Chunks, ManySizesAcrossChunksThenRelease)
{
	struct Row {
		size_t size, align;
	};
	const Row rows[] = {{4, 4}, {1, 1}, {24, 8}, {4096, 4096}, {100, 32}, {32768, 4}, {9000, 512}, {8, 4096}};
	fill_first_chunk();
	for (int round = 0; round < 6; round++)
		for (const Row& r : rows) {
			void* h = alloc(r.size, r.align);
			ASSERT_NE(h, nullptr) << r.size << "/" << r.align;
			EXPECT_EQ((reinterpret_cast<unsigned long>(h) + pcpu_handle_delta) % r.align, 0u);
		}
	EXPECT_GT(fake_backing::stats().chunks_live, 3);
	check_live();
	// Free from the back, then everything: the balance work keeps a single
	// empty chunk and releases the others with their pages.
	while (live.size() > 2)
		release(live.size() - 1);
	check_live();
	pcpu_balance_workfn();
	EXPECT_EQ(fake_backing::stats().chunks_live, 1);
	EXPECT_EQ(chunks_in(pcpu_slot_empty), 1);
	check_live();
	EXPECT_EQ(fake_backing::stats().misuse, 0);
	EXPECT_EQ(pcpu_empty_mapped_pages, empty_backed_pages());
}

TEST_F(Chunks, FailuresLeaveNothingHalfDone)
{
	struct Row {
		const char* what;
		unsigned long kmalloc_nth; // which record allocation fails
		unsigned long areas_nth;
		unsigned long populate_nth;
		const char* text;
		long chunks_after;
	};
	const Row rows[] = {
		{"chunk record", 1, 0, 0, "failed to allocate new chunk", 0},
		{"used map", 2, 0, 0, "failed to allocate new chunk", 0},
		{"start map", 3, 0, 0, "failed to allocate new chunk", 0},
		{"page hints", 4, 0, 0, "failed to allocate new chunk", 0},
		{"mapped map", 5, 0, 0, "failed to allocate new chunk", 0},
		{"areas", 0, 1, 0, "failed to allocate new chunk", 0},
		{"pages", 0, 0, 1, "failed to populate", 1},
	};
	fill_first_chunk();
	for (const Row& r : rows) {
		SCOPED_TRACE(r.what);
		long records = tarvo_host::live_allocations();
		tarvo_host::fail_allocations(r.kmalloc_nth);
		fake_backing::fail_areas(r.areas_nth);
		fake_backing::fail_populate(r.populate_nth);
		unsigned long mapped = pcpu_mapped_pages_total;
		EXPECT_EQ(pcpu_alloc_noprof(32768, 4, false, GFP_KERNEL), nullptr);
		tarvo_host::fail_allocations(0);
		EXPECT_NE(fake_backing::log().find(std::string("percpu: allocation failed, size=32768 align=4 atomic=0, ") +
						   r.text + "\n"),
			  std::string::npos)
			<< fake_backing::log();
		EXPECT_EQ(fake_backing::stats().chunks_live, r.chunks_after);
		EXPECT_EQ(pcpu_mapped_pages_total, mapped);
		if (!r.chunks_after) {
			EXPECT_EQ(tarvo_host::live_allocations(), records);
		}
		// The same request goes through once nothing fails, and gives all
		// back.
		void* h = alloc(32768);
		ASSERT_NE(h, nullptr);
		release(live.size() - 1);
		pcpu_chunk* c = list_first_entry(&pcpu_slots[pcpu_slot_empty], pcpu_chunk, list_link);
		EXPECT_EQ(c->bytes_free, static_cast<int>(pcpu_unit_size));
		EXPECT_EQ(fake_backing::stats().misuse, 0);
		// Start the next row without dynamic chunks.
		live.clear();
		TearDown();
		SetUp();
		fill_first_chunk();
	}
}

TEST_F(Chunks, AtomicRequestsUseBackedPagesOnly)
{
	fill_first_chunk();
	// Only now may the balance work be queued: filling the first chunk must
	// not have backed pages already.
	pcpu_async_ready = true;
	EXPECT_EQ(pcpu_alloc_noprof(8, 4, false, GFP_ATOMIC), nullptr);
	const char* text = "percpu: allocation failed, size=8 align=4 atomic=1, atomic alloc failed, no space left\n";
	EXPECT_NE(fake_backing::log().find(text), std::string::npos) << fake_backing::log();
	EXPECT_TRUE(pcpu_atomic_failed);
	EXPECT_TRUE(pcpu_balance_pending);
	// The balance work backs four pages of a new chunk.
	pcpu_balance_workfn();
	EXPECT_FALSE(pcpu_atomic_failed);
	EXPECT_FALSE(pcpu_balance_pending);
	ASSERT_EQ(fake_backing::stats().chunks_live, 1);
	pcpu_chunk* c = list_first_entry(&pcpu_slots[pcpu_slot_empty], pcpu_chunk, list_link);
	EXPECT_EQ(c->pages_mapped, 4);
	EXPECT_EQ(pcpu_empty_mapped_pages, 4);
	// 16 KiB fit the backed pages, 32 KiB would need more.
	void* a = alloc(16384, 4, GFP_ATOMIC);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(chunk_of(a), c);
	EXPECT_EQ(alloc(32768, 4, GFP_ATOMIC | __GFP_NOWARN), nullptr);
	EXPECT_EQ(c->pages_mapped, 4);
	check_live();
	EXPECT_EQ(fake_backing::stats().misuse, 0);
}

TEST_F(Chunks, FreeingTheLastAreaBesideAnEmptyChunkReleasesOne)
{
	pcpu_async_ready = true;
	fill_first_chunk();
	void* a = alloc(32768);
	void* b = alloc(32768);
	ASSERT_NE(chunk_of(a), chunk_of(b));
	// The worker runs the balance the allocations queued.
	pcpu_balance_workfn();
	release(live.size() - 2); // a: its chunk is empty, the other is not
	EXPECT_FALSE(pcpu_balance_pending);
	EXPECT_EQ(fake_backing::stats().chunks_live, 2);
	release(live.size() - 1); // b: now two chunks are empty
	EXPECT_TRUE(pcpu_balance_pending);
	pcpu_balance_workfn();
	EXPECT_EQ(fake_backing::stats().chunks_live, 1);
	EXPECT_EQ(fake_backing::stats().misuse, 0);
	check_live();
}

TEST_F(Chunks, FragmentedChunksGiveBackFreePages)
{
	pcpu_async_ready = true;
	fill_first_chunk();
	// Page-sized areas over several chunks; then free most of them so that
	// many backed pages are empty.
	for (int i = 0; i < 44; i++)
		ASSERT_NE(alloc(4096, 4096), nullptr);
	long chunks = fake_backing::stats().chunks_live;
	EXPECT_GE(chunks, 4);
	for (size_t i = live.size(); i-- > 2;)
		if (i % 4 != 0)
			release(i);
	check_live();
	EXPECT_TRUE(pcpu_balance_pending);
	EXPECT_GT(pcpu_empty_mapped_pages, PCPU_EMPTY_POP_PAGES_HIGH);
	pcpu_balance_workfn();
	// Pages went back, live areas stayed, and enough empty backed pages
	// remain for atomic requests.
	EXPECT_GT(fake_backing::stats().depopulate_calls, 0);
	EXPECT_GE(fake_backing::stats().flush_calls, 1);
	EXPECT_GE(pcpu_empty_mapped_pages, PCPU_EMPTY_POP_PAGES_HIGH);
	EXPECT_EQ(pcpu_empty_mapped_pages, empty_backed_pages());
	EXPECT_EQ(chunks_in(pcpu_slot_unmap), 0);
	check_live();
	// Set-aside chunks still serve allocations and return to service.
	for (int i = 0; i < 8; i++)
		ASSERT_NE(alloc(4096, 4096), nullptr);
	check_live();
	while (live.size() > 2)
		release(live.size() - 1);
	pcpu_balance_workfn();
	EXPECT_EQ(fake_backing::stats().chunks_live, 1);
	EXPECT_EQ(fake_backing::stats().misuse, 0);
	EXPECT_EQ(pcpu_empty_mapped_pages, empty_backed_pages());
}

TEST_F(Chunks, WarningBudget)
{
	// Each failure reports once, ten times in all over the process; then
	// the allocator says it stops.
	fill_first_chunk();
	tarvo_host::fail_allocations(1, true);
	for (int i = 0; i < 12; i++)
		EXPECT_EQ(pcpu_alloc_noprof(32768, 4, false, GFP_KERNEL), nullptr);
	tarvo_host::fail_allocations(0);
	EXPECT_EQ(count(fake_backing::process_log(), "percpu: allocation failed, "), 10u);
	EXPECT_EQ(count(fake_backing::process_log(), "percpu: limit reached, disable warning\n"), 1u);
	// Quiet requests never report.
	EXPECT_EQ(pcpu_alloc_noprof(4, 4, false, GFP_ATOMIC | __GFP_NOWARN), nullptr);
}

// Threads playing CPUs allocate (blocking and atomic), write every CPU's
// copy, check and free, while the balance work runs from their blocking
// requests: no area is handed out twice and nothing leaks.
TEST_F(Chunks, ConcurrentRequestsAndFrees)
{
	pcpu_async_ready = true;
	constexpr int threads = 4, steps = 400;
	std::vector<std::thread> pool;
	std::vector<int> failures(threads);
	// A worker runs the balance work whenever it was queued, as the
	// system workqueue does in the image.
	std::atomic<bool> stop{ false };
	std::thread worker([&stop] {
		tarvo_host::set_current_cpu(0);
		while (!stop.load()) {
			if (READ_ONCE(pcpu_balance_pending))
				pcpu_balance_workfn();
			else
				std::this_thread::yield();
		}
	});
	for (int t = 0; t < threads; t++)
		pool.emplace_back([t, &failures] {
			tarvo_host::set_current_cpu(t);
			std::mt19937 rng(t + 1);
			std::vector<std::pair<void*, size_t>> mine;
			for (int step = 0; step < steps; step++) {
				if (!mine.empty() && (rng() % 2 || mine.size() > 40)) {
					size_t k = rng() % mine.size();
					auto [h, size] = mine[k];
					for (unsigned int cpu = 0; cpu < ncpus; cpu++) {
						auto* p = static_cast<unsigned char*>(per_cpu_ptr(h, cpu));
						for (size_t i = 0; i < size; i++)
							failures[t] += p[i] != static_cast<unsigned char>(t * 16 + cpu + i);
					}
					free_percpu(h);
					mine.erase(mine.begin() + static_cast<long>(k));
					continue;
				}
				size_t size = 4 + rng() % (rng() % 8 ? 256 : 8192);
				gfp_t gfp = rng() % 4 ? GFP_KERNEL : GFP_ATOMIC | __GFP_NOWARN;
				void* h = pcpu_alloc_noprof(size, 8, false, gfp);
				if (!h) {
					failures[t] += gfp == GFP_KERNEL;
					continue;
				}
				for (unsigned int cpu = 0; cpu < ncpus; cpu++) {
					auto* p = static_cast<unsigned char*>(per_cpu_ptr(h, cpu));
					for (size_t i = 0; i < size; i++)
						p[i] = static_cast<unsigned char>(t * 16 + cpu + i);
				}
				mine.push_back({h, size});
			}
			for (auto [h, size] : mine)
				free_percpu(h);
		});
	for (std::thread& th : pool)
		th.join();
	stop = true;
	worker.join();
	for (int t = 0; t < threads; t++)
		EXPECT_EQ(failures[t], 0) << "thread " << t;
	// Whether the balance work found pages to release while the threads
	// ran depends on their interleaving; the single-threaded tests pin it.
	EXPECT_GT(fake_backing::stats().populate_calls, 0);
	pcpu_balance_workfn();
	EXPECT_LE(fake_backing::stats().chunks_live, 1);
	EXPECT_EQ(fake_backing::stats().misuse, 0);
	EXPECT_EQ(pcpu_empty_mapped_pages, empty_backed_pages());
	EXPECT_EQ(pcpu_first_chunk->bytes_free, static_cast<int>(pcpu_first_chunk->page_total * PAGE_SIZE -
								   pcpu_first_chunk->head_skip -
								   pcpu_first_chunk->tail_skip));
}

// The hints of one chunk against a model of its used map: random requests
// and frees; at 4-byte alignment every placement is the first fit.
TEST_F(Chunks, HintsMatchTheUsedMap)
{
	pcpu_chunk c{};
	c.page_total = 12;
	size_t bits = c.page_total * PCPU_BITMAP_BLOCK_BITS;
	std::vector<unsigned long> used(BITS_TO_LONGS(bits)), start(BITS_TO_LONGS(bits + 1)), mapped(1);
	std::vector<pcpu_block_md> hints(c.page_total);
	c.used_map = used.data();
	c.start_map = start.data();
	c.page_hints = hints.data();
	c.mapped_map = mapped.data();
	INIT_LIST_HEAD(&c.list_link);
	pcpu_chunk_maps_init(&c);

	std::vector<bool> model(bits);
	std::vector<std::pair<u32, u32>> areas; // start, length
	auto first_fit = [&](u32 n) -> long {
		for (u32 s = 0, run = 0; s < bits; s++) {
			run = model[s] ? 0 : run + 1;
			if (run == n)
				return s + 1 - n;
		}
		return -1;
	};
	auto check = [&] {
		u32 best = 0, run = 0, first = static_cast<u32>(bits);
		size_t free_bits = 0;
		for (u32 s = 0; s < bits; s++) {
			run = model[s] ? 0 : run + 1;
			best = std::max(best, run);
			free_bits += !model[s];
			if (!model[s] && first == bits)
				first = s;
		}
		ASSERT_EQ(c.chunk_hint.best_len, best);
		ASSERT_EQ(c.chunk_hint.first_free, first);
		ASSERT_EQ(static_cast<size_t>(c.bytes_free), free_bits * 4);
		for (int b = 0; b < c.page_total; b++) {
			u32 bbest = 0, brun = 0, head = 0, bfirst = 1024;
			bool in_head = true;
			for (u32 s = 0; s < 1024; s++) {
				bool u = model[b * 1024 + s];
				brun = u ? 0 : brun + 1;
				bbest = std::max(bbest, brun);
				in_head = in_head && !u;
				head += in_head;
				if (!u && bfirst == 1024)
					bfirst = s;
			}
			ASSERT_EQ(hints[b].best_len, bbest) << "block " << b;
			ASSERT_EQ(hints[b].head_free, head) << "block " << b;
			ASSERT_EQ(hints[b].tail_free, brun) << "block " << b;
			ASSERT_EQ(hints[b].first_free, bfirst) << "block " << b;
		}
	};

	std::mt19937 rng(7);
	for (int step = 0; step < 3000; step++) {
		bool do_alloc = areas.empty() || rng() % 100 < 55;
		if (do_alloc) {
			u32 n = 1 + rng() % (rng() % 4 == 0 ? 2048 : 64);
			u32 align = 1u << (rng() % 3 == 0 ? rng() % 11 : 0);
			long at = pcpu_find_fit(&c, n, align, false);
			if (align == 1) {
				ASSERT_EQ(at, first_fit(n)) << "step " << step << " size " << n;
			}
			if (at < 0)
				continue;
			ASSERT_EQ(at % align, 0);
			for (u32 i = 0; i < n; i++) {
				ASSERT_FALSE(model[at + i]) << "overlap at step " << step;
				model[at + i] = true;
			}
			EXPECT_EQ(pcpu_area_alloc(&c, static_cast<u32>(at), n), static_cast<size_t>(at) * 4);
			areas.push_back({static_cast<u32>(at), n});
		} else {
			size_t k = rng() % areas.size();
			EXPECT_EQ(pcpu_area_free(&c, areas[k].first), areas[k].second * 4u);
			for (u32 i = 0; i < areas[k].second; i++)
				model[areas[k].first + i] = false;
			areas.erase(areas.begin() + static_cast<long>(k));
		}
		check();
		// Searches skip what lies before the scan run's end: nothing longer
		// than the scan run may be there.
		const pcpu_block_md& h = c.chunk_hint;
		for (u32 s = 0, run = 0; h.scan_len && s < h.scan_at + h.scan_len; s++) {
			run = model[s] ? 0 : run + 1;
			ASSERT_LE(run, h.scan_len) << "step " << step;
		}
		if (HasFatalFailure())
			FAIL() << "at step " << step;
	}
}

} // namespace
