// Priority lists: order, the priority chain, deletion promotion and requeue.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "warn_capture.h"

#include <tarvo/plist.h>

using namespace tarvo;

namespace {

struct Task {
	int id;
	prio_list_node node;
};

std::vector<int> ids(prio_list_head* head)
{
	std::vector<int> out;
	Task* t;
	prio_list_for_each_entry(t, head, node)
		out.push_back(t->id);
	return out;
}

// The chain holds exactly the first node of each priority, in order.
void check(prio_list_head* head)
{
	int prev_prio = INT32_MIN;
	size_t groups = 0;
	prio_list_node* n;
	list_for_each_entry(n, &head->all_links, all_links) {
		EXPECT_LE(prev_prio, n->priority);
		bool first_of_group = prev_prio != n->priority || groups == 0;
		// The head's first node leads the chain even when it is alone on it.
		if (groups > 0) {
			EXPECT_EQ(!list_empty(&n->group_links), first_of_group) << "priority " << n->priority;
		}
		groups += first_of_group;
		prev_prio = n->priority;
	}
	if (!prio_list_head_empty(head)) {
		size_t chain = 1;
		prio_list_node* first = prio_list_first(head);
		for (list_links* l = first->group_links.next; l != &first->group_links; l = l->next)
			chain++;
		EXPECT_EQ(chain, groups);
	}
}

} // namespace

TEST(Plist, OrderAndChain)
{
	prio_list_head head;
	prio_list_head_init(&head);
	Task t[4];
	int prios[] = {5, 3, 5, 1};
	for (int i = 0; i < 4; i++) {
		t[i].id = i;
		prio_list_node_init(&t[i].node, prios[i]);
		prio_list_add(&t[i].node, &head);
		check(&head);
	}
	EXPECT_EQ(ids(&head), (std::vector<int>{3, 1, 0, 2}));
	EXPECT_TRUE(list_empty(&t[2].node.group_links));

	// Deleting the first 5 promotes the second.
	prio_list_del(&t[0].node, &head);
	check(&head);
	EXPECT_FALSE(list_empty(&t[2].node.group_links));
	EXPECT_TRUE(prio_list_node_empty(&t[0].node));
	EXPECT_TRUE(list_empty(&t[0].node.group_links));
}

TEST(Plist, RequeueRoundRobin)
{
	prio_list_head head;
	prio_list_head_init(&head);
	Task t[5];
	int prios[] = {1, 2, 2, 2, 3};
	for (int i = 0; i < 5; i++) {
		t[i].id = i;
		prio_list_node_init(&t[i].node, prios[i]);
		prio_list_add(&t[i].node, &head);
	}
	prio_list_requeue(&t[1].node, &head);
	check(&head);
	EXPECT_EQ(ids(&head), (std::vector<int>{0, 2, 3, 1, 4}));
	prio_list_requeue(&t[3].node, &head);
	check(&head);
	EXPECT_EQ(ids(&head), (std::vector<int>{0, 2, 1, 3, 4}));
	// Successor of another priority: nothing changes.
	prio_list_requeue(&t[0].node, &head);
	prio_list_requeue(&t[4].node, &head);
	EXPECT_EQ(ids(&head), (std::vector<int>{0, 2, 1, 3, 4}));
}

TEST(Plist, RequeueInLastGroupStaysSorted)
{
	prio_list_head head;
	prio_list_head_init(&head);
	Task t[3];
	int prios[] = {1, 2, 2};
	for (int i = 0; i < 3; i++) {
		t[i].id = i;
		prio_list_node_init(&t[i].node, prios[i]);
		prio_list_add(&t[i].node, &head);
	}
	prio_list_requeue(&t[1].node, &head);
	check(&head);
	EXPECT_EQ(ids(&head), (std::vector<int>{0, 2, 1}));
}

TEST(Plist, AddOfLinkedNodeWarnsAndStillInserts)
{
	prio_list_head head;
	prio_list_head_init(&head);
	Task a{1, {}}, stale{2, {}};
	prio_list_node_init(&a.node, 4);
	prio_list_add(&a.node, &head);
	list_links elsewhere;
	prio_list_node_init(&stale.node, 4);
	stale.node.all_links.next = &elsewhere; // left over from some other list
	WarnCapture w;
	prio_list_add(&stale.node, &head);
	expect_warned(w, 1, "");
	EXPECT_EQ(ids(&head), (std::vector<int>{1, 2}));
}

TEST(Plist, RandomRunAgainstModel)
{
	std::mt19937 rng(99);
	prio_list_head head;
	prio_list_head_init(&head);
	std::vector<Task> tasks(300);
	std::vector<int> model; // ids in expected order
	for (int i = 0; i < 300; i++) {
		tasks[i].id = i;
		prio_list_node_init(&tasks[i].node, static_cast<int>(rng() % 10) - 3);
	}
	auto prio = [&](int id) { return tasks[id].node.priority; };
	for (int step = 0; step < 3000; step++) {
		int id = rng() % 300;
		Task& t = tasks[id];
		if (prio_list_node_empty(&t.node)) {
			prio_list_add(&t.node, &head);
			auto it = model.begin();
			while (it != model.end() && prio(*it) <= prio(id))
				++it;
			model.insert(it, id);
		} else if (rng() % 2) {
			prio_list_del(&t.node, &head);
			std::erase(model, id);
		} else {
			prio_list_requeue(&t.node, &head);
			auto pos = std::find(model.begin(), model.end(), id);
			auto end = pos;
			while (end + 1 != model.end() && prio(*(end + 1)) == prio(id))
				++end;
			std::rotate(pos, pos + 1, end + 1);
		}
		check(&head);
		ASSERT_EQ(ids(&head), model) << "step " << step;
	}
}
