// Lock-free lists and light-weight queues: main paths, edge cases, and
// producers racing a consumer.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <tarvo/llist.h>
#include <tarvo/lwq.h>

using namespace tarvo;

namespace {

struct Item {
	int value;
	llist_link link;
	lwq_node qnode;
};

std::vector<int> chain_values(llist_link* first)
{
	std::vector<int> out;
	llist_link* pos;
	llist_for_each(pos, first)
		out.push_back(llist_entry(pos, Item, link)->value);
	return out;
}

std::vector<int> queue_chain_values(llist_link* first)
{
	std::vector<int> out;
	for (llist_link* pos = first; pos; pos = pos->next)
		out.push_back(entry_of(pos, Item, qnode.node)->value);
	return out;
}

} // namespace

TEST(Llist, AddReportsEmptyBefore)
{
	LLIST_HEAD(head);
	Item a{1, {}, {}}, b{2, {}, {}}, c{3, {}, {}};
	EXPECT_TRUE(llist_empty(&head));
	EXPECT_TRUE(llist_add(&a.link, &head));
	EXPECT_FALSE(llist_add(&b.link, &head));
	// A batch c -> (nothing): first = last.
	EXPECT_FALSE(llist_add_batch(&c.link, &c.link, &head));
	EXPECT_EQ(chain_values(head.first), (std::vector<int>{3, 2, 1}));
	llist_link* all = llist_del_all(&head);
	EXPECT_TRUE(llist_empty(&head));
	EXPECT_EQ(chain_values(llist_reverse_order(all)), (std::vector<int>{1, 2, 3}));
	EXPECT_EQ(llist_reverse_order(nullptr), nullptr);
}

TEST(Llist, DelFirstAndDelFirstThis)
{
	LLIST_HEAD(head);
	EXPECT_EQ(llist_del_first(&head), nullptr);
	Item a{1, {}, {}}, b{2, {}, {}};
	llist_add(&a.link, &head);
	EXPECT_EQ(llist_del_first(&head), &a.link);
	EXPECT_TRUE(llist_empty(&head));

	llist_add(&a.link, &head);
	llist_add(&b.link, &head);
	EXPECT_FALSE(llist_del_first_this(&head, &a.link)); // b is first
	EXPECT_EQ(head.first, &b.link);
	EXPECT_TRUE(llist_del_first_this(&head, &b.link));
	EXPECT_EQ(head.first, &a.link);
}

TEST(Llist, ConcurrentProducersLoseNothing)
{
	constexpr int producers = 4, per = 5000;
	LLIST_HEAD(head);
	std::vector<Item> items(producers * per);
	std::atomic<bool> done{false};
	std::multiset<int> seen;
	std::thread consumer([&] {
		for (;;) {
			bool last = done.load();
			for (llist_link* n = llist_del_all(&head); n;) {
				llist_link* next = n->next;
				seen.insert(llist_entry(n, Item, link)->value);
				n = next;
			}
			if (last)
				break;
		}
	});
	std::vector<std::thread> threads;
	for (int p = 0; p < producers; p++)
		threads.emplace_back([&, p] {
			for (int i = 0; i < per; i++) {
				Item& it = items[p * per + i];
				it.value = p * per + i;
				llist_add(&it.link, &head);
			}
		});
	for (auto& t : threads)
		t.join();
	done = true;
	consumer.join();
	ASSERT_EQ(seen.size(), size_t(producers * per));
	EXPECT_EQ(*seen.begin(), 0);
	EXPECT_EQ(*seen.rbegin(), producers * per - 1);
	EXPECT_EQ(std::set<int>(seen.begin(), seen.end()).size(), seen.size());
}

TEST(Lwq, FifoAcrossRefill)
{
	lwq q;
	lwq_init(&q);
	EXPECT_TRUE(lwq_empty(&q));
	Item a{1, {}, {}}, b{2, {}, {}}, c{3, {}, {}}, d{4, {}, {}};
	EXPECT_TRUE(lwq_enqueue(&a.qnode, &q));
	EXPECT_FALSE(lwq_enqueue(&b.qnode, &q));
	EXPECT_FALSE(lwq_enqueue(&c.qnode, &q));
	EXPECT_EQ(lwq_dequeue(&q, Item, qnode), &a);
	// d arrives while b and c sit on the ready side.
	EXPECT_FALSE(lwq_enqueue(&d.qnode, &q));
	EXPECT_EQ(lwq_dequeue(&q, Item, qnode), &b);
	EXPECT_EQ(lwq_dequeue(&q, Item, qnode), &c);
	EXPECT_EQ(lwq_dequeue(&q, Item, qnode), &d);
	EXPECT_EQ(lwq_dequeue(&q, Item, qnode), nullptr);
	EXPECT_TRUE(lwq_empty(&q));
}

TEST(Lwq, DequeueAllJoinsReadyAndNew)
{
	lwq q;
	lwq_init(&q);
	EXPECT_EQ(lwq_dequeue_all(&q), nullptr);
	Item z{0, {}, {}}, a{1, {}, {}}, b{2, {}, {}}, c{3, {}, {}};
	lwq_enqueue(&z.qnode, &q);
	lwq_enqueue(&a.qnode, &q);
	EXPECT_EQ(lwq_dequeue(&q, Item, qnode), &z); // ready now holds a
	lwq_enqueue(&b.qnode, &q);
	lwq_enqueue(&c.qnode, &q); // new holds c, b
	EXPECT_EQ(queue_chain_values(lwq_dequeue_all(&q)), (std::vector<int>{1, 2, 3}));
	EXPECT_TRUE(lwq_empty(&q));
}

TEST(Lwq, ProducersAndConsumersKeepPerProducerOrder)
{
	constexpr int producers = 3, per = 4000;
	lwq q;
	lwq_init(&q);
	std::vector<Item> items(producers * per);
	std::atomic<int> remaining{producers * per};
	std::vector<std::vector<int>> got(2);
	std::vector<std::thread> threads;
	for (int c = 0; c < 2; c++)
		threads.emplace_back([&, c] {
			while (remaining.load() > 0) {
				Item* it = lwq_dequeue(&q, Item, qnode);
				if (!it)
					continue;
				got[c].push_back(it->value);
				remaining--;
			}
		});
	for (int p = 0; p < producers; p++)
		threads.emplace_back([&, p] {
			for (int i = 0; i < per; i++) {
				Item& it = items[p * per + i];
				it.value = p * per + i;
				lwq_enqueue(&it.qnode, &q);
			}
		});
	for (auto& t : threads)
		t.join();
	// Within one consumer, each producer's items come out in order.
	size_t total = 0;
	for (auto& g : got) {
		std::vector<int> last(producers, -1);
		for (int v : g) {
			EXPECT_GT(v, last[v / per]);
			last[v / per] = v;
		}
		total += g.size();
	}
	EXPECT_EQ(total, size_t(producers * per));
}
