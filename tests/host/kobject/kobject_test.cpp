#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tarvo/errno.h>
#include <tarvo/kernfs.h>
#include <tarvo/kobject.h>
#include <tarvo/radix-tree.h>
#include <tarvo/rcupdate.h>
#include <tarvo/slab.h>
#include <tarvo/timekeeping.h>
#include <tarvo/umh.h>

#include "kobject_fixture.h"

using namespace tarvo;

// The event sockets and the helper program, as the events reach them.
std::vector<std::string> sent_events;
std::vector<std::string> helper_runs;

namespace tarvo {
void ktime_get_real_ts64(timespec64* ts) { *ts = {1, 2}; }

int uevent_sockets_broadcast(const char* msg, size_t len)
{
	std::string text(msg, len);
	for (char& c : text)
		if (c == '\0')
			c = '|';
	sent_events.push_back(text);
	return -ESRCH; // nobody listening is not a failure
}

usermodehelper_request* call_usermodehelper_setup(const char* path, char** argv, char** envp, gfp_t,
						  int (*)(usermodehelper_request*, cred*),
						  void (*cleanup)(usermodehelper_request*), void* data)
{
	auto* info = static_cast<usermodehelper_request*>(kzalloc(sizeof(usermodehelper_request), GFP_KERNEL));
	info->path = path;
	info->argv = argv;
	info->envp = envp;
	info->cleanup = cleanup;
	info->data = data;
	return info;
}

int call_usermodehelper_exec(usermodehelper_request* info, int)
{
	std::string run = std::string(info->path) + " " + info->argv[1];
	for (char** e = info->envp; *e; e++)
		run += std::string(" ") + *e;
	helper_runs.push_back(run);
	info->cleanup(info);
	kfree(info);
	return 0;
}
} // namespace tarvo

void KobjectFixture::SetUp()
{
	static bool started = (radix_tree_cache_init(), kernfs_start_up(), sysfs_start() == 0);
	ASSERT_TRUE(started);
	sent_events.clear();
	helper_runs.clear();
	uevent_helper[0] = '\0';
}

void KobjectFixture::TearDown() { rcu_barrier(); }

namespace {

struct Kobject : KobjectFixture {};

struct counted {
	kobject kobj;
	int* released;
};

void counted_release(kobject* k) { (*entry_of(k, counted, kobj)->released)++; }

const kobj_type counted_type = {counted_release, &kobj_sysfs_ops, nullptr, nullptr, nullptr, nullptr};

TEST_F(Kobject, NamesPathsAndDuplicates)
{
	kobject* a = kobject_create_and_add("a", nullptr);
	kobject* b = kobject_create_and_add("b", a);
	kobject* c = kobject_create_and_add("c/d", b);
	ASSERT_TRUE(a && b && c);
	EXPECT_STREQ(kobject_name(c), "c!d");
	char* path = kobject_get_path(c, GFP_KERNEL);
	EXPECT_STREQ(path, "/a/b/c!d");
	kfree(path);
	path = kobject_get_path(a, GFP_KERNEL);
	EXPECT_STREQ(path, "/a");
	kfree(path);
	const unsigned int before = refcount_read(&a->refcount);
	EXPECT_EQ(kobject_create_and_add("b", a), nullptr); // -EEXIST
	EXPECT_EQ(refcount_read(&a->refcount), before);
	kobject_put(c);
	kobject_put(b);
	kobject_put(a);
}

TEST_F(Kobject, ReleaseRunsChildFirstAndSendsRemove)
{
	kset* set = kset_create_and_add("devs", nullptr, nullptr);
	ASSERT_NE(set, nullptr);
	int released = 0;
	auto* obj = new counted{};
	obj->released = &released;
	obj->kobj.kset = set;
	ASSERT_EQ(kobject_init_and_add(&obj->kobj, &counted_type, nullptr, "dev%d", 7), 0);
	EXPECT_EQ(obj->kobj.parent, &set->kobj);
	EXPECT_EQ(kobject_uevent(&obj->kobj, KOBJ_ADD), 0);
	kobject* found = kset_find_obj(set, "dev7");
	EXPECT_EQ(found, &obj->kobj);
	kobject_put(found);
	sent_events.clear();
	kobject_put(&obj->kobj); // never deleted: the last put removes it
	EXPECT_EQ(released, 1);
	ASSERT_EQ(sent_events.size(), 1u);
	EXPECT_EQ(sent_events[0].rfind("remove@/devs/dev7|ACTION=remove|DEVPATH=/devs/dev7|SUBSYSTEM=devs|SEQNUM=", 0), 0u);
	EXPECT_EQ(kset_find_obj(set, "dev7"), nullptr);
	delete obj;
	kset_unregister(set);
}

TEST_F(Kobject, FindSkipsAMemberBeingReleased)
{
	kset* set = kset_create_and_add("s", nullptr, nullptr);
	int released = 0;
	auto* obj = new counted{};
	obj->released = &released;
	obj->kobj.kset = set;
	ASSERT_EQ(kobject_init_and_add(&obj->kobj, &counted_type, nullptr, "m"), 0);
	refcount_set(&obj->kobj.refcount, 0); // as if its last put were running
	EXPECT_EQ(kset_find_obj(set, "m"), nullptr);
	refcount_set(&obj->kobj.refcount, 1);
	kobject_put(&obj->kobj);
	delete obj;
	kset_unregister(set);
}

TEST_F(Kobject, RenameAndMoveSendMoveEvents)
{
	kset* set = kset_create_and_add("bus", nullptr, nullptr);
	kobject* orphan = new kobject{};
	kobject_init(orphan, &counted_type);
	EXPECT_EQ(kobject_rename(orphan, "x"), -EINVAL); // no parent
	kobject* a = kobject_create_and_add("a", &set->kobj);
	kobject* other = kobject_create_and_add("other", &set->kobj);
	sent_events.clear();
	a->kset = set;
	EXPECT_EQ(kobject_rename(a, "b"), 0);
	EXPECT_STREQ(kobject_name(a), "b");
	EXPECT_EQ(kobject_move(a, other), 0);
	char* path = kobject_get_path(a, GFP_KERNEL);
	EXPECT_STREQ(path, "/bus/other/b");
	kfree(path);
	ASSERT_EQ(sent_events.size(), 2u);
	EXPECT_NE(sent_events[0].find("DEVPATH_OLD=/bus/a"), std::string::npos);
	EXPECT_NE(sent_events[1].find("DEVPATH_OLD=/bus/b"), std::string::npos);
	a->kset = nullptr;
	kobject_put(a);
	kobject_put(other);
	kset_unregister(set);
	delete orphan;
}

TEST_F(Kobject, NamespaceTypeRegistry)
{
	static const kobj_ns_type_ops net = {KOBJ_NS_TYPE_NET, [] { return true; }, nullptr, nullptr, nullptr,
					     nullptr};
	static const kobj_ns_type_ops other = {static_cast<kobj_ns_type>(2), nullptr, nullptr, nullptr, nullptr,
					       nullptr};
	EXPECT_EQ(kobj_ns_register_type(&other), -EINVAL);
	EXPECT_TRUE(kobj_ns_may_mount(KOBJ_NS_TYPE_NET)); // no record yet
	EXPECT_EQ(kobj_ns_register_type(&net), 0);
	EXPECT_EQ(kobj_ns_register_type(&net), -EBUSY);
	EXPECT_TRUE(kobj_ns_type_present(KOBJ_NS_TYPE_NET));
}

// --- Events ------------------------------------------------------------------------

int alias_event(const kobject*, uevent_env* env)
{
	EXPECT_EQ(add_uevent_var(env, "MODALIAS=one"), 0);
	EXPECT_EQ(add_uevent_var(env, "KEEP=1"), 0);
	EXPECT_EQ(add_uevent_var(env, "MODALIAS=two"), 0);
	return 0;
}
int reject_all(const kobject*) { return 0; }

TEST_F(Kobject, EventPolicyAndEnvironment)
{
	kobject* lone = kobject_create_and_add("lone", nullptr);
	EXPECT_EQ(kobject_uevent(lone, KOBJ_ADD), -EINVAL); // no set anywhere up the tree

	static const kset_event_ops alias_ops = {nullptr, nullptr, alias_event};
	kset* set = kset_create_and_add("pci", &alias_ops, nullptr);
	kobject* dev = kobject_create_and_add("0000:00:01.0", &set->kobj);
	dev->kset = set;
	sent_events.clear();
	EXPECT_EQ(kobject_uevent(dev, KOBJ_UNBIND), 0);
	ASSERT_EQ(sent_events.size(), 1u);
	EXPECT_EQ(sent_events[0].find("MODALIAS"), std::string::npos);
	EXPECT_NE(sent_events[0].find("|KEEP=1|SEQNUM="), std::string::npos);

	dev->state |= KOBJ_EVENTS_SUPPRESSED;
	EXPECT_EQ(kobject_uevent(dev, KOBJ_CHANGE), 0);
	EXPECT_EQ(sent_events.size(), 1u);
	dev->state &= ~KOBJ_EVENTS_SUPPRESSED;

	// The helper hears the event with its path and subsystem.
	strcpy(uevent_helper, "/sbin/mdev");
	EXPECT_EQ(kobject_uevent(dev, KOBJ_CHANGE), 0);
	ASSERT_EQ(helper_runs.size(), 1u);
	EXPECT_EQ(helper_runs[0].rfind("/sbin/mdev pci ACTION=change DEVPATH=/pci/0000:00:01.0 SUBSYSTEM=pci", 0), 0u);
	EXPECT_NE(helper_runs[0].find("HOME=/ PATH=/sbin:/bin:/usr/sbin:/usr/bin"), std::string::npos);
	uevent_helper[0] = '\0';

	// A rejecting filter consumes no sequence number.
	static const kset_event_ops reject_ops = {reject_all, nullptr, nullptr};
	set->event_ops = &reject_ops;
	const u64 before = uevent_next_seqnum();
	EXPECT_EQ(kobject_uevent(dev, KOBJ_CHANGE), 0);
	EXPECT_EQ(uevent_next_seqnum(), before + 1);
	set->event_ops = &alias_ops;
	dev->kset = nullptr;
	kobject_put(dev);
	kobject_put(lone);
	kset_unregister(set);
}

TEST_F(Kobject, EnvironmentLimits)
{
	auto* env = static_cast<uevent_env*>(kzalloc(sizeof(uevent_env), GFP_KERNEL));
	for (int i = 0; i < 64; i++)
		ASSERT_EQ(add_uevent_var(env, "K%d=v", i), 0);
	EXPECT_EQ(add_uevent_var(env, "ONE=more"), -ENOMEM); // too many keys
	memset(env, 0, sizeof(*env));
	std::string fill(2046, 'x');
	EXPECT_EQ(add_uevent_var(env, "%s", fill.c_str()), 0); // 2047 bytes used, 1 left
	EXPECT_EQ(add_uevent_var(env, "%s", "y"), -ENOMEM);   // exactly the room left: too small
	EXPECT_EQ(env->var_count, 1u);
	kfree(env);
}

TEST_F(Kobject, SyntheticEvents)
{
	kset* set = kset_create_and_add("block", nullptr, nullptr);
	kobject* dev = kobject_create_and_add("sda", &set->kobj);
	dev->kset = set;
	sent_events.clear();
	EXPECT_EQ(kobject_uevent_synthetic(dev, "add\n", 4), 0);
	const char* with_args = "change 12345678-1234-1234-1234-123456789abc A=1 B=2";
	EXPECT_EQ(kobject_uevent_synthetic(dev, with_args, strlen(with_args)), 0);
	EXPECT_EQ(kobject_uevent_synthetic(dev, "change x", 8), -EINVAL);
	EXPECT_EQ(kobject_uevent_synthetic(dev, "adds", 4), -EINVAL);
	ASSERT_EQ(sent_events.size(), 2u);
	EXPECT_NE(sent_events[0].find("|SYNTH_UUID=0|"), std::string::npos);
	EXPECT_NE(sent_events[1].find("|SYNTH_UUID=12345678-1234-1234-1234-123456789abc|SYNTH_ARG_A=1|SYNTH_ARG_B=2|"),
		  std::string::npos);
	dev->kset = nullptr;
	kobject_put(dev);
	kset_unregister(set);
}

} // namespace
