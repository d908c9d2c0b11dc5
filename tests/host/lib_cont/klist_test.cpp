// Klists: iteration across deletions, release on the last reference, and
// a remover waiting for iterators to leave.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <tarvo/entry_of.h>
#include <tarvo/klist.h>

using namespace tarvo;

namespace {

struct Item {
	int id;
	klist_node node;
};

std::atomic<int> get_calls, put_calls;

void count_get(klist_node*) { get_calls++; }
void count_put(klist_node*) { put_calls++; }

int id_of(klist_node* n) { return entry_of(n, Item, node)->id; }

std::vector<int> walk(klist* k)
{
	std::vector<int> out;
	klist_iter it;
	klist_iter_init(k, &it);
	while (klist_node* n = klist_next(&it))
		out.push_back(id_of(n));
	klist_iter_exit(&it);
	return out;
}

} // namespace

TEST(Klist, AddPositionsAndWalkBothWays)
{
	get_calls = put_calls = 0;
	klist k;
	klist_init(&k, count_get, count_put);
	Item a{1, {}}, b{2, {}}, c{3, {}}, d{4, {}};
	klist_add_tail(&a.node, &k);
	klist_add_head(&b.node, &k);
	klist_add_behind(&c.node, &a.node);
	klist_add_before(&d.node, &a.node);
	EXPECT_EQ(get_calls.load(), 4);
	EXPECT_EQ(walk(&k), (std::vector<int>{2, 4, 1, 3}));
	std::vector<int> back;
	klist_iter it;
	klist_iter_init(&k, &it);
	while (klist_node* n = klist_prev(&it))
		back.push_back(id_of(n));
	EXPECT_EQ(back, (std::vector<int>{3, 1, 4, 2}));
	for (Item* x : {&a, &b, &c, &d})
		klist_del(&x->node);
	EXPECT_EQ(put_calls.load(), 4);
	EXPECT_FALSE(klist_node_attached(&a.node));
	EXPECT_TRUE(walk(&k).empty());
}

TEST(Klist, DeletingTheIteratorsNode)
{
	get_calls = put_calls = 0;
	klist k;
	klist_init(&k, nullptr, count_put);
	Item items[3] = {{0, {}}, {1, {}}, {2, {}}};
	for (auto& x : items)
		klist_add_tail(&x.node, &k);
	klist_iter it;
	klist_iter_init(&k, &it);
	EXPECT_EQ(id_of(klist_next(&it)), 0);
	klist_del(&items[0].node); // the iterator still holds it
	EXPECT_EQ(put_calls.load(), 0);
	EXPECT_TRUE(klist_node_attached(&items[0].node));
	EXPECT_EQ(id_of(klist_next(&it)), 1);
	EXPECT_EQ(put_calls.load(), 1); // released as the iterator left
	EXPECT_FALSE(klist_node_attached(&items[0].node));
	klist_del(&items[2].node); // dead nodes are skipped
	EXPECT_EQ(klist_next(&it), nullptr);
	klist_iter_exit(&it);
	klist_del(&items[1].node);
	EXPECT_TRUE(walk(&k).empty());
}

TEST(Klist, IterInitNodeNeedsALiveCount)
{
	klist k;
	klist_init(&k, nullptr, nullptr);
	Item a{1, {}}, b{2, {}};
	klist_add_tail(&a.node, &k);
	klist_add_tail(&b.node, &k);
	klist_iter it;
	klist_iter_init_node(&k, &it, &a.node);
	EXPECT_EQ(it.cur, &a.node);
	EXPECT_EQ(id_of(klist_next(&it)), 2);
	klist_iter_exit(&it);
	klist_del(&a.node);
	klist_iter_init_node(&k, &it, &a.node); // count zero: start before the first
	EXPECT_EQ(it.cur, nullptr);
	klist_iter_exit(&it);
	klist_del(&b.node);
}

TEST(Klist, RemoveWaitsForIterators)
{
	klist k;
	klist_init(&k, nullptr, nullptr);
	Item a{1, {}};
	klist_add_tail(&a.node, &k);
	klist_iter it;
	klist_iter_init(&k, &it);
	ASSERT_EQ(klist_next(&it), &a.node);
	std::atomic<bool> removed{false};
	std::thread remover([&] {
		klist_remove(&a.node);
		removed = true;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_FALSE(removed.load());
	klist_iter_exit(&it);
	remover.join();
	EXPECT_TRUE(removed.load());
	EXPECT_FALSE(klist_node_attached(&a.node));
}
