// Page allocation and free per order: the buddy allocator (with its
// per-CPU lists for orders 0-3) over a simulated node of 1 GiB, beside a
// buddy allocator written plainly here over as many frames. Each iteration
// takes 32 blocks and gives them back.
#include <benchmark/benchmark.h>

#include <vector>

#include "../tests/host/mm_pages/mm_node.h"

namespace {

using namespace tarvo;

constexpr int batch = 32;

struct node_once {
	node_once()
	{
		mm_test::node_options o;
		o.ram = { { 1 * mm_test::MiB, 1 * mm_test::GiB } };
		o.reserved = { { 16 * mm_test::MiB, 20 * mm_test::MiB } };
		mm_test::node_build(o);
	}
};

void BM_buddy(benchmark::State& state)
{
	static node_once node;
	unsigned int order = static_cast<unsigned int>(state.range(0));
	page* held[batch];
	for (auto _ : state) {
		for (int i = 0; i < batch; i++)
			held[i] = alloc_pages(GFP_KERNEL, order);
		for (int i = 0; i < batch; i++)
			__free_pages(held[i], order);
	}
	benchmark::DoNotOptimize(held);
	state.SetItemsProcessed(state.iterations() * batch);
}

// The peer: a buddy allocator written plainly over the same number of
// frames, under one test-and-set lock: a doubly linked free list per order
// threaded through a per-frame record, split on allocation and merged with
// the free buddy on release. All frames start free in blocks of the
// largest order.
class plain_buddy {
public:
	static constexpr u32 none = ~0u;

	explicit plain_buddy(u32 frames) : frame_(frames)
	{
		for (u32& h : head_)
			h = none;
		for (u32 f = 0; f + (1u << MAX_PAGE_ORDER) <= frames; f += 1u << MAX_PAGE_ORDER)
			push(f, MAX_PAGE_ORDER);
	}

	u32 alloc(unsigned int order)
	{
		lock();
		unsigned int o = order;
		while (o <= MAX_PAGE_ORDER && head_[o] == none)
			o++;
		u32 f = none;
		if (o <= MAX_PAGE_ORDER) {
			f = head_[o];
			unlink(f);
			// Hand the upper halves back until the block is the size asked.
			while (o > order) {
				o--;
				push(f + (1u << o), o);
			}
		}
		unlock();
		return f;
	}

	void free(u32 f, unsigned int order)
	{
		lock();
		while (order < MAX_PAGE_ORDER) {
			const u32 buddy = f ^ (1u << order);
			if (buddy >= frame_.size() || !frame_[buddy].free || frame_[buddy].order != order)
				break;
			unlink(buddy);
			f &= ~(1u << order);
			order++;
		}
		push(f, order);
		unlock();
	}

private:
	struct frame {
		u32 next = none, prev = none;
		u8 order = 0;
		bool free = false;
	};

	void push(u32 f, unsigned int order)
	{
		frame& r = frame_[f];
		r.order = static_cast<u8>(order);
		r.free = true;
		r.prev = none;
		r.next = head_[order];
		if (r.next != none)
			frame_[r.next].prev = f;
		head_[order] = f;
	}

	void unlink(u32 f)
	{
		frame& r = frame_[f];
		if (r.prev != none)
			frame_[r.prev].next = r.next;
		else
			head_[r.order] = r.next;
		if (r.next != none)
			frame_[r.next].prev = r.prev;
		r.free = false;
	}

	void lock()
	{
		while (__atomic_exchange_n(&locked_, true, __ATOMIC_ACQUIRE))
			__builtin_ia32_pause();
	}
	void unlock() { __atomic_store_n(&locked_, false, __ATOMIC_RELEASE); }

	std::vector<frame> frame_;
	u32 head_[NR_PAGE_ORDERS];
	bool locked_ = false;
};

void BM_plain_buddy(benchmark::State& state)
{
	static plain_buddy buddy(static_cast<u32>(1 * mm_test::GiB / PAGE_SIZE));
	unsigned int order = static_cast<unsigned int>(state.range(0));
	u32 held[batch];
	for (auto _ : state) {
		for (int i = 0; i < batch; i++)
			held[i] = buddy.alloc(order);
		for (int i = 0; i < batch; i++)
			buddy.free(held[i], order);
	}
	benchmark::DoNotOptimize(held);
	state.SetItemsProcessed(state.iterations() * batch);
}

} // namespace

int main(int argc, char** argv)
{
	benchmark::Initialize(&argc, argv);
	for (int order = 0; order <= static_cast<int>(MAX_PAGE_ORDER); order++) {
		benchmark::RegisterBenchmark("buddy", BM_buddy)->Arg(order);
		benchmark::RegisterBenchmark("plain_buddy", BM_plain_buddy)->Arg(order);
	}
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
