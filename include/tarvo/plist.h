// Priority lists: nodes sorted by priority, lowest first, first in first
// out among equals. Beside the list of all nodes, a sparse chain links the
// first node of each distinct priority, so an insertion walks priorities
// rather than nodes. Every link change goes through the list checks.
//
// The caller serialises all operations on one head.
#pragma once

#include <tarvo/list.h>

namespace tarvo {

struct prio_list_head {
	list_links all_links;
};

struct prio_list_node {
	int priority;
	list_links group_links; // on the priority chain only when first of its priority
	list_links all_links;
};

#define PRIO_LIST_HEAD_INIT(head) { LIST_HEAD_INIT((head).all_links) }
#define PRIO_LIST_NODE_INIT(node, prio) \
	{ (prio), LIST_HEAD_INIT((node).group_links), LIST_HEAD_INIT((node).all_links) }

inline void prio_list_head_init(prio_list_head* head) { INIT_LIST_HEAD(&head->all_links); }

inline void prio_list_node_init(prio_list_node* node, int priority)
{
	node->priority = priority;
	INIT_LIST_HEAD(&node->group_links);
	INIT_LIST_HEAD(&node->all_links);
}

[[nodiscard]] inline bool prio_list_head_empty(const prio_list_head* head) { return list_empty(&head->all_links); }
[[nodiscard]] inline bool prio_list_node_empty(const prio_list_node* node) { return list_empty(&node->all_links); }

inline prio_list_node* prio_list_first(const prio_list_head* head)
{
	return list_entry(head->all_links.next, prio_list_node, all_links);
}

inline prio_list_node* prio_list_last(const prio_list_head* head)
{
	return list_entry(head->all_links.prev, prio_list_node, all_links);
}

inline prio_list_node* prio_list_next(const prio_list_node* node)
{
	return list_entry(node->all_links.next, prio_list_node, all_links);
}

void prio_list_add(prio_list_node* node, prio_list_head* head);
void prio_list_del(prio_list_node* node, prio_list_head* head);
void prio_list_requeue(prio_list_node* node, prio_list_head* head);

#define prio_list_for_each_entry(pos, head, mem) list_for_each_entry(pos, &(head)->all_links, mem.all_links)

} // namespace tarvo
