// Priority list insertion, removal and round-robin requeue.
#include <tarvo/bug.h>
#include <tarvo/plist.h>

namespace tarvo {

namespace {

prio_list_node* chain_next(const prio_list_node* n)
{
	return list_entry(n->group_links.next, prio_list_node, group_links);
}

prio_list_node* chain_prev(const prio_list_node* n)
{
	return list_entry(n->group_links.prev, prio_list_node, group_links);
}

} // namespace

void prio_list_add(prio_list_node* node, prio_list_head* head)
{
	WARN_ON(!list_empty(&node->all_links));
	WARN_ON(!list_empty(&node->group_links));

	list_links* insert_before = &head->all_links;
	if (!prio_list_head_empty(head)) {
		prio_list_node* first = prio_list_first(head);
		prio_list_node* last = chain_prev(first);
		prio_list_node* iter = first;
		prio_list_node* reverse = last;
		prio_list_node* prev = nullptr;
		// Walk the chain from both ends at once.
		do {
			if (node->priority < iter->priority) {
				insert_before = &iter->all_links;
				break;
			}
			if (node->priority >= reverse->priority) {
				// After reverse's whole group.
				prev = reverse;
				iter = chain_next(reverse);
				if (reverse != last)
					insert_before = &iter->all_links;
				break;
			}
			prev = iter;
			iter = chain_next(iter);
			reverse = chain_prev(reverse);
		} while (iter != first);

		if (!prev || prev->priority != node->priority)
			list_add_tail(&node->group_links, &iter->group_links);
	}
	list_add_tail(&node->all_links, insert_before);
}

void prio_list_del(prio_list_node* node, prio_list_head* head)
{
	if (!list_empty(&node->group_links)) {
		// The next node of the same priority takes over the chain.
		if (node->all_links.next != &head->all_links) {
			prio_list_node* next = prio_list_next(node);
			if (list_empty(&next->group_links))
				list_add(&next->group_links, &node->group_links);
		}
		list_del_init(&node->group_links);
	}
	list_del_init(&node->all_links);
}

void prio_list_requeue(prio_list_node* node, prio_list_head* head)
{
	BUG_ON(prio_list_head_empty(head));
	BUG_ON(prio_list_node_empty(node));

	if (node == prio_list_last(head))
		return;
	prio_list_node* iter = prio_list_next(node);
	if (node->priority != iter->priority)
		return;

	prio_list_del(node, head);

	list_links* insert_before = &head->all_links;
	if (!list_empty(&iter->group_links)) {
		// iter now leads the group: the group ends where the next
		// priority's first node starts, or at the end of the list when
		// the chain wraps around to the first priority.
		prio_list_node* next_group = chain_next(iter);
		if (next_group != prio_list_first(head))
			insert_before = &next_group->all_links;
	} else {
		for (; &iter->all_links != &head->all_links; iter = prio_list_next(iter)) {
			if (iter->priority != node->priority) {
				insert_before = &iter->all_links;
				break;
			}
		}
	}
	list_add_tail(&node->all_links, insert_before);
}

} // namespace tarvo
