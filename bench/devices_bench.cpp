// Adding and removing 10,000 devices of the device model over real sysfs
// and kernfs (each gets its kobject, its sysfs directory with the "uevent"
// attribute, and an add and a remove event), against the same directories
// and files made and removed on the host's memory file system. A second
// figure takes the bare kobject layer (no device core) for the same count.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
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

// The peer: one directory with one "uevent" file per device on the host's
// memory file system, made and removed.
void BM_host_dirs_add_remove(benchmark::State& state)
{
	const int count = int(state.range(0));
	char base[] = "/dev/shm/devbenchXXXXXX";
	if (!mkdtemp(base)) {
		state.SkipWithError("no memory file system");
		return;
	}
	char path[96];
	for (auto _ : state) {
		for (int n = 0; n < count; n++) {
			snprintf(path, sizeof(path), "%s/bench%d", base, n);
			mkdir(path, 0755);
			snprintf(path, sizeof(path), "%s/bench%d/uevent", base, n);
			int fd = open(path, O_CREAT | O_WRONLY, 0644);
			if (fd >= 0)
				close(fd);
		}
		for (int n = 0; n < count; n++) {
			snprintf(path, sizeof(path), "%s/bench%d/uevent", base, n);
			unlink(path);
			snprintf(path, sizeof(path), "%s/bench%d", base, n);
			rmdir(path);
		}
	}
	rmdir(base);
	state.SetItemsProcessed(int64_t(state.iterations()) * count);
}
BENCHMARK(BM_host_dirs_add_remove)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace
