#include "devmodel_fixture.h"

#include <cstdlib>
#include <cstring>

#include <tarvo/async.h>
#include <tarvo/cpu_device.h>
#include <tarvo/init.h>
#include <tarvo/irq.h>
#include <tarvo/kernfs.h>
#include <tarvo/kobject.h>
#include <tarvo/radix-tree.h>
#include <tarvo/rcupdate.h>
#include <tarvo/slab.h>
#include <tarvo/sysfs.h>
#include <tarvo/timekeeping.h>
#include <tarvo/timer.h>
#include <tarvo/umh.h>
#include <tarvo/util.h>
#include <tarvo/workqueue.h>

#include "../../../drivers/base/base.h"

using namespace tarvo;

std::vector<std::string> sent_events;
std::vector<std::string> calls;

namespace tarvo {

void ktime_get_real_ts64(timespec64* ts) { *ts = {1, 2}; }

int uevent_sockets_broadcast(const char* msg, size_t len)
{
	std::string text(msg, len);
	for (char& c : text)
		if (c == '\0')
			c = '|';
	sent_events.push_back(text);
	return 0;
}

usermodehelper_request* call_usermodehelper_setup(const char*, char**, char**, gfp_t,
						  int (*)(usermodehelper_request*, cred*),
						  void (*)(usermodehelper_request*), void*)
{
	return nullptr;
}

int call_usermodehelper_exec(usermodehelper_request*, int) { return 0; }

int sysfs_register_type() { return 0; }

// Work runs in the queueing thread: at once, or after the item running now
// when queued from inside one; nothing is ever left to wait for.
bool queue_work_on(int, workqueue*, work_item* work)
{
	static std::vector<work_item*> queued;
	static bool running;
	queued.push_back(work);
	if (running)
		return true;
	running = true;
	while (!queued.empty()) {
		work_item* next = queued.front();
		queued.erase(queued.begin());
		next->func(next);
	}
	running = false;
	return true;
}

workqueue* alloc_workqueue(const char*, unsigned int, int, ...)
{
	static char token;
	return reinterpret_cast<workqueue*>(&token);
}
void __flush_workqueue(workqueue*) {}
bool flush_work(work_item*) { return false; }
bool queue_delayed_work_on(int, workqueue*, delayed_work*, unsigned long) { return true; }
bool mod_delayed_work_on(int, workqueue*, delayed_work*, unsigned long) { return true; }

// The memory core's copies, over the host allocator.
void* kmemdup_noprof(const void* src, size_t len, gfp_t gfp)
{
	void* p = kmalloc(len, gfp);
	if (p)
		memcpy(p, src, len);
	return p;
}

char* kstrndup(const char* s, size_t max, gfp_t gfp)
{
	const size_t len = strnlen(s, max);
	auto* p = static_cast<char*>(kmalloc(len + 1, gfp));
	if (p) {
		memcpy(p, s, len);
		p[len] = '\0';
	}
	return p;
}

char* kstrdup(const char* s, gfp_t gfp) { return kstrndup(s, strlen(s), gfp); }

bool initcall_debug;

// CPU devices are checked in the image (ktest=devmodel_cpus).
void cpu_dev_init() {}

// No interrupt is described by a descriptor here.
irq_data* irq_get_irq_data(unsigned int) { return nullptr; }

// Delayed work never comes due.
void init_timer_key(timer_list*, void (*)(timer_list*), unsigned int, const char*, void*) {}
void delayed_work_timer_fn(timer_list*) {}

// Asynchronous calls run at once too.
async_cookie_t async_schedule_node(async_func_t func, void* data, int)
{
	func(data, 0);
	return 0;
}
void async_synchronize_full() {}

} // namespace tarvo

void DevmodelFixture::SetUp()
{
	static bool started = (radix_tree_cache_init(), devmodel_init(), deferred_probe_start_retries(), true);
	(void)started;
	sent_events.clear();
	calls.clear();
	uevent_helper[0] = '\0';
}

void DevmodelFixture::TearDown() { rcu_barrier(); }

bool sysfs_exists(const char* path)
{
	kernfs_node* kn = kernfs_walk_path(sysfs_top_node, path, nullptr);
	kernfs_put(kn);
	return kn != nullptr;
}

std::string sysfs_link_target(const char* path)
{
	kernfs_node* kn = kernfs_walk_path(sysfs_top_node, path, nullptr);
	if (!kn)
		return "(none)";
	std::string name = (kn->flags & KERNFS_KIND_MASK) == KERNFS_LINK ? kn->link.target->name : "(not a link)";
	kernfs_put(kn);
	return name;
}

std::string read_attr(kobject* kobj, const char* name)
{
	kernfs_node* kn = kernfs_find_and_get_ns(kobj->dir_node, name, nullptr);
	if (!kn)
		return "(none)";
	char* buf = static_cast<char*>(std::aligned_alloc(SYSFS_PAGE, SYSFS_PAGE)); // as a page would be
	const ssize_t n = kobj->ktype->attr_ops->show(kobj, static_cast<sysfs_attr*>(kn->priv), buf);
	std::string text = n >= 0 ? std::string(buf, static_cast<size_t>(n)) : "(error)";
	std::free(buf);
	kernfs_put(kn);
	return text;
}

std::vector<std::string> events_named(const char* action_at_path)
{
	std::vector<std::string> out;
	const std::string prefix = std::string(action_at_path) + "|";
	for (const std::string& e : sent_events)
		if (e.rfind(prefix, 0) == 0)
			out.push_back(e);
	return out;
}
