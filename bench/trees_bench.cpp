// XArray and maple tree lookups and stores beside std::map and
// std::unordered_map, at 1e3 to 1e6 entries. Keys are random indices
// spread over 16 times the entry count. Each figure is per operation;
// the peers of one size run next to each other.
//
// The node caches here are simple free lists over aligned memory, close
// to what a slab cache costs, instead of the test build's checked ones.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include <tarvo/kmem_cache.h>
#include <tarvo/maple_tree.h>
#include <tarvo/xarray.h>

namespace tarvo {

struct kmem_cache {
	unsigned int size;
	unsigned int align;
	void (*ctor)(void*);
	void* free_list;
};

kmem_cache* kmem_cache_create(const char* name, unsigned int size, unsigned int align, slab_flags_t flags,
			      void (*ctor)(void* object))
{
	return new kmem_cache{size, align < 16 ? 16u : align, ctor, nullptr};
}

void* kmem_cache_alloc_noprof(kmem_cache* cache, gfp_t flags)
{
	void* object = cache->free_list;
	if (object)
		cache->free_list = *static_cast<void**>(object);
	else
		object = std::aligned_alloc(cache->align, (cache->size + cache->align - 1) / cache->align * cache->align);
	if (flags & __GFP_ZERO)
		__builtin_memset(object, 0, cache->size);
	else if (cache->ctor)
		cache->ctor(object);
	return object;
}

void* kmem_cache_alloc_lru_noprof(kmem_cache* cache, list_lru* lru, gfp_t flags)
{
	return kmem_cache_alloc_noprof(cache, flags);
}

int kmem_cache_alloc_bulk_noprof(kmem_cache* cache, gfp_t flags, size_t count, void** objects)
{
	for (size_t i = 0; i < count; i++)
		objects[i] = kmem_cache_alloc_noprof(cache, flags);
	return static_cast<int>(count);
}

void kmem_cache_free(kmem_cache* cache, void* object)
{
	*static_cast<void**>(object) = cache->free_list;
	cache->free_list = object;
}

void kmem_cache_free_bulk(kmem_cache* cache, size_t count, void** objects)
{
	for (size_t i = 0; i < count; i++)
		kmem_cache_free(cache, objects[i]);
}

} // namespace tarvo

namespace {

using namespace tarvo;

void init_caches()
{
	static bool done = [] {
		radix_tree_cache_init();
		maple_tree_cache_init();
		return true;
	}();
	(void)done;
}

std::vector<unsigned long> make_keys(size_t n, uint64_t seed)
{
	std::mt19937_64 rng(seed);
	std::vector<unsigned long> keys(n);
	for (auto& k : keys)
		k = rng() % (16 * n);
	return keys;
}

void* value_of(unsigned long k) { return xa_mk_value(k); }

// A few thousand random probes among the stored keys, reused round-robin.
std::vector<unsigned long> make_probes(const std::vector<unsigned long>& keys)
{
	std::mt19937_64 rng(99);
	std::vector<unsigned long> probes(4096);
	for (auto& p : probes)
		p = keys[rng() % keys.size()];
	return probes;
}

struct XArrayPeer {
	xarray xa;
	XArrayPeer() { xa_init(&xa); }
	~XArrayPeer()
	{
		xa_destroy(&xa);
		rcu_barrier();
	}
	void store(unsigned long k) { (void)xa_store(&xa, k, value_of(k), GFP_KERNEL); }
	void* load(unsigned long k) { return xa_load(&xa, k); }
};

struct MaplePeer {
	maple_tree mt;
	MaplePeer() { mt_init(&mt); }
	~MaplePeer()
	{
		mtree_destroy(&mt);
		rcu_barrier();
	}
	void store(unsigned long k) { (void)mtree_store(&mt, k, value_of(k), GFP_KERNEL); }
	void* load(unsigned long k) { return mtree_load(&mt, k); }
};

struct MapPeer {
	std::map<unsigned long, void*> m;
	void store(unsigned long k) { m[k] = value_of(k); }
	void* load(unsigned long k)
	{
		auto it = m.find(k);
		return it == m.end() ? nullptr : it->second;
	}
};

struct HashPeer {
	std::unordered_map<unsigned long, void*> m;
	void store(unsigned long k) { m[k] = value_of(k); }
	void* load(unsigned long k)
	{
		auto it = m.find(k);
		return it == m.end() ? nullptr : it->second;
	}
};

template <typename Peer>
void BM_Lookup(benchmark::State& state)
{
	init_caches();
	auto keys = make_keys(state.range(0), 1);
	auto probes = make_probes(keys);
	Peer peer;
	for (unsigned long k : keys)
		peer.store(k);
	size_t i = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(peer.load(probes[i]));
		i = (i + 1) & (probes.size() - 1);
	}
	state.SetItemsProcessed(state.iterations());
}

template <typename Peer>
void BM_Store(benchmark::State& state)
{
	init_caches();
	auto keys = make_keys(state.range(0), 2);
	for (auto _ : state) {
		state.PauseTiming();
		auto* peer = new Peer;
		state.ResumeTiming();
		for (unsigned long k : keys)
			peer->store(k);
		state.PauseTiming();
		delete peer;
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * keys.size());
}

} // namespace

// Registered size by size so that each figure sits beside its peers.
int main(int argc, char** argv)
{
	for (long n : {1000L, 10000L, 100000L, 1000000L}) {
		benchmark::RegisterBenchmark("Lookup/xarray", BM_Lookup<XArrayPeer>)->Arg(n);
		benchmark::RegisterBenchmark("Lookup/maple", BM_Lookup<MaplePeer>)->Arg(n);
		benchmark::RegisterBenchmark("Lookup/std_map", BM_Lookup<MapPeer>)->Arg(n);
		benchmark::RegisterBenchmark("Lookup/std_unordered_map", BM_Lookup<HashPeer>)->Arg(n);
	}
	for (long n : {1000L, 10000L, 100000L, 1000000L}) {
		benchmark::RegisterBenchmark("Store/xarray", BM_Store<XArrayPeer>)->Arg(n);
		benchmark::RegisterBenchmark("Store/maple", BM_Store<MaplePeer>)->Arg(n);
		benchmark::RegisterBenchmark("Store/std_map", BM_Store<MapPeer>)->Arg(n);
		benchmark::RegisterBenchmark("Store/std_unordered_map", BM_Store<HashPeer>)->Arg(n);
	}
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
