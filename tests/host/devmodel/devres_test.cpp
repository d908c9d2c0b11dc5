#include <gtest/gtest.h>

#include <string>

#include <tarvo/device.h>
#include <tarvo/slab.h>

using namespace tarvo;

namespace {

std::string released;

struct tagged {
	char tag;
};

void note_release(device*, void* res) { released += static_cast<tagged*>(res)->tag; }

struct Devres : ::testing::Test {
	void SetUp() override
	{
		released.clear();
		dev = device{};
		spin_lock_init(&dev.devres_lock);
		INIT_LIST_HEAD(&dev.devres_head);
	}
	void TearDown() override { (void)devres_release_everything(&dev); }
	void add(char tag)
	{
		auto* t = static_cast<tagged*>(__devres_alloc_node(note_release, sizeof(tagged), GFP_KERNEL, -1, "t"));
		ASSERT_NE(t, nullptr);
		t->tag = tag;
		devres_add(&dev, t);
	}
	device dev;
};

TEST_F(Devres, ReleasedNewestFirst)
{
	add('A');
	add('B');
	add('C');
	EXPECT_EQ(devres_release_everything(&dev), 3);
	EXPECT_EQ(released, "CBA");
	EXPECT_EQ(devres_release_everything(&dev), 0);
}

TEST_F(Devres, ClosedGroupReleasesOnlyItsOwn)
{
	add('A');
	void* id = devres_open_group(&dev, nullptr, GFP_KERNEL);
	ASSERT_NE(id, nullptr);
	add('B');
	add('C');
	devres_close_group(&dev, nullptr);
	add('D');
	EXPECT_EQ(devres_release_group(&dev, id), 2);
	EXPECT_EQ(released, "CB");
	released.clear();
	EXPECT_EQ(devres_release_everything(&dev), 2);
	EXPECT_EQ(released, "DA");
}

TEST_F(Devres, OpenGroupTakesEverythingAfterIt)
{
	add('A');
	void* outer = devres_open_group(&dev, nullptr, GFP_KERNEL);
	add('B');
	void* inner = devres_open_group(&dev, &dev, GFP_KERNEL);
	EXPECT_EQ(inner, &dev); // the caller's id
	add('C');
	devres_close_group(&dev, inner);
	add('D');
	EXPECT_EQ(devres_release_group(&dev, outer), 3); // the inner group lies wholly inside
	EXPECT_EQ(released, "DCB");
	released.clear();
	EXPECT_EQ(devres_release_everything(&dev), 1);
	EXPECT_EQ(released, "A");
}

TEST_F(Devres, RemovedGroupLeavesItsResources)
{
	void* id = devres_open_group(&dev, nullptr, GFP_KERNEL);
	add('B');
	devres_close_group(&dev, id);
	devres_remove_group(&dev, id);
	EXPECT_EQ(devres_release_everything(&dev), 1);
	EXPECT_EQ(released, "B");
}

int count_matches(device*, void* res, void* data) { return static_cast<tagged*>(res)->tag == *static_cast<char*>(data); }

TEST_F(Devres, FindGetRemoveDestroy)
{
	add('A');
	add('B');
	char want = 'A';
	auto* found = static_cast<tagged*>(devres_find(&dev, note_release, count_matches, &want));
	ASSERT_NE(found, nullptr);
	EXPECT_EQ(found->tag, 'A');
	// A second record like an existing one is freed; the existing one returned.
	auto* fresh = static_cast<tagged*>(__devres_alloc_node(note_release, sizeof(tagged), GFP_KERNEL, -1, "t"));
	fresh->tag = 'Z';
	EXPECT_EQ(devres_get(&dev, fresh, nullptr, nullptr), devres_find(&dev, note_release, nullptr, nullptr));
	EXPECT_EQ(devres_destroy(&dev, note_release, count_matches, &want), 0);
	EXPECT_EQ(devres_destroy(&dev, note_release, count_matches, &want), -ENOENT);
	EXPECT_EQ(released, ""); // destroyed, not released
	want = 'B';
	EXPECT_EQ(devres_release(&dev, note_release, count_matches, &want), 0);
	EXPECT_EQ(released, "B");
}

int action_runs;
void count_action(void* data) { action_runs += *static_cast<int*>(data); }

TEST_F(Devres, ActionsAndManagedMemory)
{
	int one = 1, ten = 10;
	ASSERT_EQ(devm_add_action(&dev, count_action, &one), 0);
	ASSERT_EQ(devm_add_action(&dev, count_action, &ten), 0);
	devm_remove_action(&dev, count_action, &one); // never runs
	EXPECT_EQ(devm_kmalloc(&dev, 0, GFP_KERNEL), ZERO_SIZE_PTR);
	devm_kfree(&dev, ZERO_SIZE_PTR);
	devm_kfree(&dev, nullptr);
	auto* p = static_cast<char*>(devm_kmalloc(&dev, 10, GFP_KERNEL));
	strcpy(p, "tarvo");
	EXPECT_EQ(devm_krealloc(&dev, p, 12, GFP_KERNEL), p); // same size class
	auto* q = static_cast<char*>(devm_krealloc(&dev, p, 4000, GFP_KERNEL));
	ASSERT_NE(q, nullptr);
	EXPECT_STREQ(q, "tarvo");
	char* s = devm_kasprintf(&dev, GFP_KERNEL, "%s-%d", "dev", 7);
	EXPECT_STREQ(s, "dev-7");
	action_runs = 0;
	EXPECT_EQ(devres_release_everything(&dev), 3); // the action, q and s
	EXPECT_EQ(action_runs, 10);
}

} // namespace
