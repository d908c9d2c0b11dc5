// Checked doubly linked lists: main operations, and every corruption the
// checks name, leaving the list as it was.
#include <gtest/gtest.h>
#include <vector>
#include "warn_capture.h"

#include <tarvo/list.h>

using namespace tarvo;

namespace {

struct Item {
	int value;
	list_links link;
};

std::vector<int> values(list_links* head)
{
	std::vector<int> out;
	Item* it;
	list_for_each_entry(it, head, link)
		out.push_back(it->value);
	return out;
}

std::vector<int> values_reverse(list_links* head)
{
	std::vector<int> out;
	Item* it;
	list_for_each_entry_reverse(it, head, link)
		out.push_back(it->value);
	return out;
}

std::string hex(const void* p)
{
	char buf[32];
	snprintf(buf, sizeof(buf), "%p", p);
	return buf;
}

} // namespace

TEST(List, AddTailAddDelMove)
{
	LIST_HEAD(head);
	EXPECT_TRUE(list_empty(&head));
	Item a{1, {}}, b{2, {}}, c{3, {}}, d{4, {}};
	list_add_tail(&a.link, &head);
	list_add_tail(&b.link, &head);
	list_add(&c.link, &head);
	EXPECT_EQ(values(&head), (std::vector<int>{3, 1, 2}));
	EXPECT_EQ(values_reverse(&head), (std::vector<int>{2, 1, 3}));
	EXPECT_TRUE(list_is_first(&c.link, &head));
	EXPECT_TRUE(list_is_last(&b.link, &head));
	EXPECT_EQ(list_first_entry(&head, Item, link), &c);
	EXPECT_EQ(list_last_entry(&head, Item, link), &b);

	list_del(&a.link);
	EXPECT_EQ(a.link.next, LIST_POISON1);
	EXPECT_EQ(a.link.prev, LIST_POISON2);
	EXPECT_EQ(values(&head), (std::vector<int>{3, 2}));

	list_move_tail(&c.link, &head);
	EXPECT_EQ(values(&head), (std::vector<int>{2, 3}));
	list_add(&d.link, &head);
	list_del_init(&d.link);
	EXPECT_TRUE(list_empty(&d.link));
	EXPECT_FALSE(list_is_singular(&head));
	list_del_init(&b.link);
	EXPECT_TRUE(list_is_singular(&head));
}

TEST(List, SafeIterationRemovesEverything)
{
	LIST_HEAD(head);
	Item items[5];
	for (int i = 0; i < 5; i++) {
		items[i].value = i;
		list_add_tail(&items[i].link, &head);
	}
	Item *pos, *n;
	int seen = 0;
	list_for_each_entry_safe(pos, n, &head, link) {
		list_del(&pos->link);
		seen++;
	}
	EXPECT_EQ(seen, 5);
	EXPECT_TRUE(list_empty(&head));
}

TEST(List, SpliceForms)
{
	LIST_HEAD(a);
	LIST_HEAD(b);
	Item x[4] = {{1, {}}, {2, {}}, {3, {}}, {4, {}}};
	list_add_tail(&x[0].link, &a);
	list_add_tail(&x[1].link, &a);
	list_add_tail(&x[2].link, &b);
	list_add_tail(&x[3].link, &b);
	list_splice_tail_init(&b, &a);
	EXPECT_TRUE(list_empty(&b));
	EXPECT_EQ(values(&a), (std::vector<int>{1, 2, 3, 4}));
	LIST_HEAD(c);
	list_del(&x[3].link);
	list_add_tail(&x[3].link, &c);
	list_splice_init(&c, &a);
	EXPECT_EQ(values(&a), (std::vector<int>{4, 1, 2, 3}));
	list_splice_init(&c, &a); // empty: no change
	EXPECT_EQ(values(&a), (std::vector<int>{4, 1, 2, 3}));
}

TEST(ListCheck, DoubleAddReportedAndRefused)
{
	LIST_HEAD(head);
	Item a{1, {}}, b{2, {}};
	list_add_tail(&a.link, &head);
	list_add_tail(&b.link, &head);
	// b is head's prev neighbour: adding it at the tail again is a double add.
	WarnCapture w;
	list_add_tail(&b.link, &head);
	expect_warned(w, 1, "list_add double add: new=" + hex(&b.link) + "x, prev=" + hex(&b.link) + "x, next=" +
				    hex(&head) + "x.\n");
	EXPECT_EQ(values(&head), (std::vector<int>{1, 2}));
}

TEST(ListCheck, SecondDeleteNamesPoison)
{
	LIST_HEAD(head);
	Item a{1, {}};
	list_add(&a.link, &head);
	list_del(&a.link);
	WarnCapture w;
	list_del(&a.link);
	expect_warned(w, 1, "list_del corruption, " + hex(&a.link) + "x->next is LIST_POISON1 (" +
				    hex(LIST_POISON1) + "x)\n");
	EXPECT_TRUE(list_empty(&head));
}

TEST(ListCheck, DeleteWithRelinkedPredecessorRefused)
{
	LIST_HEAD(head);
	LIST_HEAD(other);
	Item a{1, {}}, b{2, {}};
	list_add_tail(&a.link, &head);
	list_add_tail(&b.link, &head);
	// a is relinked elsewhere behind b's back.
	a.link.next = &other;
	WarnCapture w;
	EXPECT_FALSE(list_del_checked(&b.link));
	expect_warned(w, 1, "list_del corruption. prev->next should be " + hex(&b.link) + "x, but was " + hex(&other) +
				    "x. (prev=" + hex(&a.link) + "x)\n");
	EXPECT_EQ(head.prev, &b.link); // still linked
	EXPECT_EQ(b.link.prev, &a.link);
}

TEST(ListCheck, InsertionReportOrder)
{
	Item n{0, {}};
	struct Case {
		list_links* prev;
		list_links* next;
		const char* text;
	};
	list_links x = {&x, &x}, y = {&y, &y};
	const Case cases[] = {
		{nullptr, nullptr, "list_add corruption. prev is NULL.\n"},
		{&x, nullptr, "list_add corruption. next is NULL.\n"},
		{&x, &y, "list_add corruption. next->prev should be prev ("},
	};
	for (const Case& c : cases) {
		WarnCapture w;
		EXPECT_FALSE(__list_add_valid(&n.link, c.prev, c.next));
		expect_warned(w, 1, c.text);
	}
	// next->prev agrees, prev->next does not.
	y.prev = &x;
	WarnCapture w;
	EXPECT_FALSE(__list_add_valid(&n.link, &x, &y));
	expect_warned(w, 1, "list_add corruption. prev->next should be next (" + hex(&y) + "x), but was " + hex(&x) +
				    "x. (prev=" + hex(&x) + "x).\n");
}

TEST(ListCheck, RemovalReportOrder)
{
	list_links e;
	struct Case {
		list_links* next;
		list_links* prev;
		std::string text;
	};
	const Case cases[] = {
		{nullptr, nullptr, "->next is NULL\n"},
		{&e, nullptr, "->prev is NULL\n"},
		{LIST_POISON1, LIST_POISON2, "->next is LIST_POISON1"},
		{&e, LIST_POISON2, "->prev is LIST_POISON2 (" + hex(LIST_POISON2) + "x)\n"},
	};
	for (const Case& c : cases) {
		e.next = c.next;
		e.prev = c.prev;
		WarnCapture w;
		EXPECT_FALSE(list_del_checked(&e));
		expect_warned(w, 1, "list_del corruption, " + hex(&e) + "x" + c.text);
	}
}

TEST(ListCheck, AddNextToRemovedNodeDoesNotFollowPoison)
{
	Item a{1, {}};
	LIST_HEAD(head);
	list_add(&a.link, &head);
	list_del(&a.link);
	Item b{2, {}};
	WarnCapture w;
	list_add(&b.link, &a.link);
	expect_warned(w, 1, "list_add corruption. next is poisoned");
}

TEST(ListCheck, RepeatedFaultsReportedEveryTime)
{
	LIST_HEAD(head);
	Item a{1, {}};
	list_add(&a.link, &head);
	list_del(&a.link);
	WarnCapture w;
	for (int i = 0; i < 3; i++)
		list_del(&a.link);
	expect_warned(w, 3, "LIST_POISON1");
}
