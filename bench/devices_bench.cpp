// Adding and removing 10,000 devices of the device model over real sysfs
// and kernfs (each gets its kobject, its sysfs directory with the "uevent"
// attribute, and an add and a remove event), against an in-process tree of
// directories doing the same lookups. A second figure takes the bare
// kobject layer (no device core, no events) for the same count.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <tarvo/device.h>
#include <tarvo/kobject.h>
#include <tarvo/radix-tree.h>
#include <tarvo/rcupdate.h>
#include <tarvo/sysfs.h>

#include "../drivers/base/base.h"

extern std::vector<std::string> sent_events; // the host stand-in's record of events

using namespace tarvo;

namespace {

void start_device_model()
{
	static bool started = (radix_tree_cache_init(), devmodel_init(), true);
	(void)started;
}

void BM_device_add_remove(benchmark::State& state)
{
	start_device_model();
	const int count = int(state.range(0));
	std::vector<device*> devs(size_t(count), nullptr);
	for (auto _ : state) {
		for (int n = 0; n < count; n++) {
			device* dev = new device{};
			device_initialize(dev);
			dev->release = [](device* d) { delete d; };
			if (dev_set_name(dev, "bench%d", n) || device_add(dev))
				state.SkipWithError("device_add failed");
			devs[size_t(n)] = dev;
		}
		for (device* dev : devs) {
			device_del(dev);
			put_device(dev);
		}
		sent_events.clear();
		rcu_barrier();
	}
	state.SetItemsProcessed(int64_t(state.iterations()) * count);
}
BENCHMARK(BM_device_add_remove)->Arg(10000)->Unit(benchmark::kMillisecond);

struct bare_object {
	kobject kobj;
};

void bare_release(kobject* k) { delete entry_of(k, bare_object, kobj); }
const kobj_type bare_type = {bare_release, &kobj_sysfs_ops, nullptr, nullptr, nullptr, nullptr};

void BM_kobject_add_remove(benchmark::State& state)
{
	start_device_model();
	const int count = int(state.range(0));
	std::vector<bare_object*> objs(size_t(count), nullptr);
	for (auto _ : state) {
		for (int n = 0; n < count; n++) {
			auto* o = new bare_object{};
			if (kobject_init_and_add(&o->kobj, &bare_type, nullptr, "bare%d", n))
				state.SkipWithError("kobject add failed");
			objs[size_t(n)] = o;
		}
		for (bare_object* o : objs) {
			kobject_del(&o->kobj);
			kobject_put(&o->kobj);
		}
		rcu_barrier();
	}
	state.SetItemsProcessed(int64_t(state.iterations()) * count);
}
BENCHMARK(BM_kobject_add_remove)->Arg(10000)->Unit(benchmark::kMillisecond);

// The peer: an in-process directory tree doing the same lookups. Each add
// formats the name, looks it up among its parent's children (a red-black
// tree by name, as the node tree keeps them), links a directory node and a
// "uevent" file node in it and, for devices, records an event text; each
// removal looks both up again, unlinks and frees them. One lock guards the
// tree, as one lock guards the node tree.
struct tree_node {
	std::string name;
	std::map<std::string, std::unique_ptr<tree_node>, std::less<>> children;
};

class dir_tree {
public:
	bool add_dir(const char* name, bool event)
	{
		std::lock_guard<std::mutex> guard(lock_);
		auto [it, fresh] = root_.children.try_emplace(name);
		if (!fresh)
			return false;
		it->second = std::make_unique<tree_node>();
		it->second->name = name;
		auto file = std::make_unique<tree_node>();
		file->name = "uevent";
		it->second->children.emplace(file->name, std::move(file));
		if (event)
			record_event("add", name);
		return true;
	}

	bool remove_dir(const char* name, bool event)
	{
		std::lock_guard<std::mutex> guard(lock_);
		auto it = root_.children.find(std::string_view(name));
		if (it == root_.children.end())
			return false;
		auto file = it->second->children.find(std::string_view("uevent"));
		if (file != it->second->children.end())
			it->second->children.erase(file);
		if (event)
			record_event("remove", name);
		root_.children.erase(it);
		return true;
	}

	void clear_events() { events_.clear(); }

private:
	void record_event(const char* action, const char* name)
	{
		char text[96];
		snprintf(text, sizeof(text), "%s@/devices/%s", action, name);
		events_.emplace_back(text);
	}

	std::mutex lock_;
	tree_node root_;
	std::vector<std::string> events_;
};

void BM_dir_tree_add_remove(benchmark::State& state)
{
	const int count = int(state.range(0));
	const bool events = state.range(1) != 0;
	dir_tree tree;
	char name[32];
	for (auto _ : state) {
		for (int n = 0; n < count; n++) {
			snprintf(name, sizeof(name), "bench%d", n);
			if (!tree.add_dir(name, events))
				state.SkipWithError("name taken");
		}
		for (int n = 0; n < count; n++) {
			snprintf(name, sizeof(name), "bench%d", n);
			tree.remove_dir(name, events);
		}
		tree.clear_events();
	}
	state.SetItemsProcessed(int64_t(state.iterations()) * count);
}
BENCHMARK(BM_dir_tree_add_remove)->Args({10000, 1})->Args({10000, 0})->Unit(benchmark::kMillisecond);

} // namespace
