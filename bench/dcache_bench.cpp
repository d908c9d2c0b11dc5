// Dentry-cache path lookup against std::unordered_map of whole paths: the
// same set of 4-component paths ("d<i>/s<j>/t<k>/f<m>") resolved either
// component by component through the dentry hash (the lock-free lookup the
// path walk uses, hashing each component with its parent as salt, under
// the RCU read lock) or in one step by hashing the whole path string.
// Hits only; both sides do one full hash of every byte of the path.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include <tarvo/fs.h>
#include <tarvo/string.h>

namespace tarvo {

void dcache_hash_install(hlist_bl_head* table, unsigned int log2_buckets);

} // namespace tarvo

using namespace tarvo;

namespace {

constexpr int FANOUT = 8; // 8^4 = 4096 files

struct Tree {
	vfs_superblock sb{};
	dentry* root;
	std::vector<std::string> paths;
	std::vector<dentry*> all;

	Tree()
	{
		static std::vector<hlist_bl_head> table(1 << 16);
		dcache_hash_install(table.data(), 16);
		INIT_HLIST_BL_HEAD(&sb.anon_roots);
		root = d_alloc_anon(&sb);
		build(root, "", 0);
	}

	void build(dentry* parent, const std::string& prefix, int depth)
	{
		static const char tags[] = "dstf";
		for (int k = 0; k < FANOUT; k++) {
			std::string name = std::string(1, tags[depth]) + std::to_string(k);
			hashed_name q;
			q.chars = name.c_str();
			q.hash_length = hashlen_string(parent, name.c_str());
			dentry* d = d_alloc(parent, &q);
			d_rehash(d);
			all.push_back(d);
			std::string path = prefix.empty() ? name : prefix + "/" + name;
			if (depth == 3)
				paths.push_back(path);
			else
				build(d, path, depth + 1);
		}
	}
};

Tree& tree()
{
	static Tree t;
	return t;
}

// One component at a time, as the lock-free walk does.
dentry* walk(dentry* d, const std::string& path)
{
	const char* p = path.c_str();
	while (*p) {
		const char* end = strchr(p, '/');
		unsigned int len = end ? unsigned(end - p) : unsigned(strlen(p));
		hashed_name q;
		q.chars = p;
		q.hash_length = hashlen_create(full_name_hash(d, p, len), len);
		unsigned int seq;
		d = dentry_lookup_lockfree(d, &q, &seq);
		if (!d)
			return nullptr;
		p += len + (end ? 1 : 0);
	}
	return d;
}

void BM_dcache_path_lookup(benchmark::State& state)
{
	Tree& t = tree();
	size_t k = 0;
	for (auto _ : state) {
		rcu_read_lock();
		dentry* d = walk(t.root, t.paths[k]);
		rcu_read_unlock();
		benchmark::DoNotOptimize(d);
		k = (k + 1) % t.paths.size();
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_dcache_path_lookup);

void BM_unordered_map_path_lookup(benchmark::State& state)
{
	Tree& t = tree();
	std::unordered_map<std::string, void*> map;
	for (size_t k = 0; k < t.paths.size(); k++)
		map.emplace(t.paths[k], &t.paths[k]);
	size_t k = 0;
	for (auto _ : state) {
		auto it = map.find(t.paths[k]);
		benchmark::DoNotOptimize(it->second);
		k = (k + 1) % t.paths.size();
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_unordered_map_path_lookup);

} // namespace
