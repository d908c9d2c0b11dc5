#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include <tarvo/errno.h>
#include <tarvo/kernfs.h>
#include <tarvo/radix-tree.h>
#include <tarvo/timekeeping.h>
#include "kernfs_host_start.h"

using namespace tarvo;

namespace tarvo {
void ktime_get_real_ts64(timespec64* ts) { *ts = {1, 2}; }
} // namespace tarvo

namespace {

struct KernfsTree : ::testing::Test {
	void SetUp() override
	{
		kernfs_host_start();
		h = kernfs_new_hierarchy(nullptr, 0, nullptr);
		ASSERT_FALSE(IS_ERR(h));
		top = kernfs_hierarchy_top(h);
	}
	void TearDown() override
	{
		kernfs_drop_hierarchy(h);
		rcu_barrier(); // the nodes and the hierarchy are freed after a grace period
	}

	kernfs_node* dir(kernfs_node* parent, const char* name, const void* ns = nullptr)
	{
		return kernfs_make_dir(parent, name, 0755, 0, 0, nullptr, ns);
	}
	std::string path(kernfs_node* to, kernfs_node* from = nullptr)
	{
		char buf[256];
		int n = kernfs_path_from_node(to, from, buf, sizeof(buf));
		return n < 0 ? "error " + std::to_string(n) : std::string(buf);
	}

	kernfs_hierarchy* h = nullptr;
	kernfs_node* top = nullptr;
};

TEST(KernfsHash, NeverGivesTheReservedPositions)
{
	for (int i = 0; i < 20000; i++) {
		std::string name = "n" + std::to_string(i * 7919);
		u32 hash = kernfs_child_hash(name.c_str(), reinterpret_cast<const void*>(uintptr_t(i) * 64));
		EXPECT_GE(hash, 2u);
		EXPECT_LE(hash, 0x7ffffffeu);
	}
}

TEST_F(KernfsTree, ChildrenAreFoundAndDuplicatesRefused)
{
	kernfs_node* a = dir(top, "a");
	ASSERT_FALSE(IS_ERR(a));
	EXPECT_EQ(PTR_ERR(dir(top, "a")), -EEXIST);
	EXPECT_EQ(top->dir.child_dirs, 1u);
	kernfs_node* found = kernfs_find_and_get_ns(top, "a", nullptr);
	EXPECT_EQ(found, a);
	kernfs_put(found);
	EXPECT_EQ(kernfs_find_and_get_ns(top, "b", nullptr), nullptr);
	EXPECT_GE(a->active, 0); // published and activated
}

TEST_F(KernfsTree, TagsMustMatchTheParent)
{
	kernfs_node* net = dir(top, "net");
	kernfs_mark_namespaced(net);
	int tag1, tag2;
	EXPECT_FALSE(IS_ERR(dir(net, "eth0", &tag1)));
	EXPECT_FALSE(IS_ERR(dir(net, "eth0", &tag2))); // same name, other tag
	EXPECT_EQ(PTR_ERR(dir(net, "lo")), -EINVAL);    // tag required
	EXPECT_EQ(PTR_ERR(dir(top, "x", &tag1)), -EINVAL); // tag invalid
	kernfs_node* got = kernfs_find_and_get_ns(net, "eth0", &tag2);
	ASSERT_NE(got, nullptr);
	EXPECT_EQ(got->ns, &tag2);
	kernfs_put(got);
	EXPECT_EQ(kernfs_find_and_get_ns(net, "eth0", nullptr), nullptr);
}

TEST_F(KernfsTree, PathsBetweenNodes)
{
	kernfs_node* a = dir(top, "a");
	kernfs_node* b = dir(a, "b");
	kernfs_node* c = dir(b, "c");
	kernfs_node* x = dir(a, "x");
	kernfs_node* y = dir(x, "y");
	EXPECT_EQ(path(c), "/a/b/c");
	EXPECT_EQ(path(a), "/a");
	EXPECT_EQ(path(top), "/");
	EXPECT_EQ(path(b, y), "/../../b"); // from two below the common ancestor
	EXPECT_EQ(path(c, c), "/");
	EXPECT_EQ(path(nullptr), "(null)");
	char small[6];
	EXPECT_EQ(kernfs_path_from_node(c, nullptr, small, sizeof(small)), 6); // full length, truncated text
	EXPECT_STREQ(small, "/a/b/");
	kernfs_node* walked = kernfs_walk_path(top, "a//b/c", nullptr);
	EXPECT_EQ(walked, c);
	kernfs_put(walked);
	EXPECT_EQ(kernfs_walk_path(top, "a/nope/c", nullptr), nullptr);
	EXPECT_EQ(find_next_ancestor(c, a), b);
	EXPECT_EQ(find_next_ancestor(c, x), nullptr);
	EXPECT_EQ(find_next_ancestor(a, a), nullptr);
}

TEST_F(KernfsTree, RemovalUnlinksTheSubtreeAndIdsStopResolving)
{
	kernfs_node* a = dir(top, "a");
	kernfs_node* b = dir(a, "b");
	const u64 id_b = b->id;
	kernfs_node* by_id = kernfs_node_by_id(h, id_b);
	EXPECT_EQ(by_id, b);
	kernfs_put(by_id);
	EXPECT_EQ(kernfs_delete_child(top, "a", nullptr), 0);
	EXPECT_EQ(kernfs_node_by_id(h, id_b), nullptr);
	EXPECT_EQ(kernfs_find_and_get_ns(top, "a", nullptr), nullptr);
	EXPECT_EQ(kernfs_delete_child(top, "a", nullptr), -ENOENT);
	EXPECT_EQ(top->dir.child_dirs, 0u);
}

TEST_F(KernfsTree, RemovalWaitsForOperationsInFlight)
{
	kernfs_node* a = dir(top, "a");
	kernfs_get(a);
	ASSERT_EQ(kernfs_active_enter(a), a);
	std::atomic<bool> removed{false};
	std::thread remover([&] {
		kernfs_delete(a);
		removed = true;
	});
	// Wait until the remover has deactivated the node (it then waits for
	// us), however slowly its thread starts.
	while (__atomic_load_n(&a->active, __ATOMIC_ACQUIRE) >= 0)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_FALSE(removed.load());
	EXPECT_EQ(kernfs_active_enter(a), nullptr); // no new operation starts
	kernfs_active_exit(a);
	remover.join();
	EXPECT_TRUE(removed.load());
	EXPECT_EQ(a->active, KERNFS_INACTIVE_OFFSET);
	kernfs_put(a);
}

TEST_F(KernfsTree, ConcurrentSelfRemovalHasOneWinner)
{
	for (int round = 0; round < 20; round++) {
		kernfs_node* a = dir(top, "victim");
		ASSERT_FALSE(IS_ERR(a));
		kernfs_get(a);
		std::atomic<int> winners{0};
		auto op = [&] {
			if (!kernfs_active_enter(a))
				return;
			if (kernfs_delete_self(a))
				winners++;
			kernfs_active_exit(a);
		};
		std::thread t1(op), t2(op);
		t1.join();
		t2.join();
		EXPECT_EQ(winners.load(), 1);
		EXPECT_EQ(kernfs_find_and_get_ns(top, "victim", nullptr), nullptr);
		kernfs_put(a);
	}
}

TEST_F(KernfsTree, ChildrenKeptInHashThenNameOrder)
{
	kernfs_node* d = dir(top, "d");
	for (int i = 0; i < 64; i++)
		ASSERT_FALSE(IS_ERR(dir(d, ("c" + std::to_string(i * 37)).c_str())));
	int seen = 0;
	const kernfs_node* prev = nullptr;
	for (rb_tree_node* n = rb_first(&d->dir.children); n; n = rb_next(n), seen++) {
		const kernfs_node* kn = rb_entry(n, kernfs_node, sibling);
		EXPECT_EQ(kn->hash, kernfs_child_hash(kn->name, nullptr)) << kn->name;
		if (prev) {
			EXPECT_TRUE(prev->hash < kn->hash || (prev->hash == kn->hash && strcmp(prev->name, kn->name) < 0))
				<< prev->name << " before " << kn->name;
		}
		prev = kn;
	}
	EXPECT_EQ(seen, 64);
	// A renamed child takes the place of its new hash.
	kernfs_node* c0 = kernfs_find_and_get_ns(d, "c0", nullptr);
	ASSERT_NE(c0, nullptr);
	ASSERT_EQ(kernfs_move_node(c0, d, "renamed", nullptr), 0);
	EXPECT_EQ(c0->hash, kernfs_child_hash("renamed", nullptr));
	kernfs_node* again = kernfs_find_and_get_ns(d, "renamed", nullptr);
	EXPECT_EQ(again, c0);
	EXPECT_EQ(kernfs_find_and_get_ns(d, "c0", nullptr), nullptr);
	kernfs_put(again);
	kernfs_put(c0);
}

// The text a link reads as climbs from the link's directory to the first
// common ancestor, then down to the target.
TEST_F(KernfsTree, LinkTextClimbsToTheCommonAncestor)
{
	kernfs_node* devices = dir(top, "devices");
	kernfs_node* platform = dir(devices, "platform");
	kernfs_node* serial = dir(platform, "serial8250");
	kernfs_node* bus = dir(top, "bus");
	kernfs_node* bus_devices = dir(dir(bus, "platform"), "devices");
	struct {
		kernfs_node* base;
		kernfs_node* target;
		const char* text;
	} const cases[] = {
		{bus_devices, serial, "../../../devices/platform/serial8250"},
		{serial, bus, "../../../bus"},
		{platform, serial, "serial8250"},
		{top, serial, "devices/platform/serial8250"},
		{serial, platform, "../../platform"},
	};
	for (const auto& c : cases) {
		char buf[4096];
		ASSERT_EQ(kernfs_link_target_text(c.base, c.target, buf), 0) << c.text;
		EXPECT_STREQ(buf, c.text);
	}
	char buf[4096];
	EXPECT_EQ(kernfs_link_target_text(serial, top, buf), -EINVAL); // the top has no name to point at
}

TEST_F(KernfsTree, MovesRenameAndReparent)
{
	kernfs_node* a = dir(top, "a");
	kernfs_node* b = dir(top, "b");
	kernfs_node* c = dir(a, "c");
	EXPECT_EQ(kernfs_move_node(c, a, "c", nullptr), 0); // nothing changes
	EXPECT_EQ(kernfs_move_node(c, top, "b", nullptr), -EEXIST);
	EXPECT_EQ(kernfs_move_node(c, b, "d", nullptr), 0);
	EXPECT_EQ(path(c), "/b/d");
	EXPECT_EQ(a->dir.child_dirs, 0u);
	EXPECT_EQ(b->dir.child_dirs, 1u);
	EXPECT_EQ(kernfs_move_node(top, a, "t", nullptr), -EINVAL);
	kernfs_node* sealed = kernfs_make_sealed_dir(top, "sealed");
	ASSERT_FALSE(IS_ERR(sealed));
	EXPECT_EQ(kernfs_move_node(c, sealed, "d", nullptr), -ENOENT);
	EXPECT_EQ(PTR_ERR(dir(sealed, "child")), -ENOENT);
}

TEST_F(KernfsTree, IdWrapAdvancesTheGeneration)
{
	h->ids.next = INT_MAX - 1;
	kernfs_node* a = dir(top, "a");
	kernfs_node* b = dir(top, "b");
	kernfs_node* c = dir(top, "c");
	ASSERT_FALSE(IS_ERR(a) || IS_ERR(b) || IS_ERR(c));
	EXPECT_EQ(a->id >> 32, 0u);
	EXPECT_EQ(c->id >> 32, 1u); // low ids repeat after the wrap, ids do not
	EXPECT_NE(a->id, c->id);
	EXPECT_NE(b->id, c->id);
}

TEST_F(KernfsTree, HiddenNodesComeBackActive)
{
	kernfs_node* a = dir(top, "a");
	kernfs_node* f = kernfs_alloc_child(a, "file", 0100644, 0, 0, KERNFS_FILE);
	ASSERT_NE(f, nullptr);
	ASSERT_EQ(kernfs_publish_node(f), 0);
	kernfs_set_visible(f, false);
	EXPECT_EQ(kernfs_active_enter(f), nullptr);
	kernfs_set_visible(f, true);
	EXPECT_EQ(kernfs_active_enter(f), f);
	kernfs_active_exit(f);
}

} // namespace
