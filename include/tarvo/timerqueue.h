// Timer queues: timed nodes ordered by expiry in a red-black tree with the
// earliest cached, so that the next timer is found in constant time. Equal
// expiries keep insertion order.
//
// The caller serialises all operations on one queue.
#pragma once

#include <tarvo/rbtree.h>

namespace tarvo {

struct timerqueue_node {
	rb_tree_node node; // marked empty while not queued
	s64 expires;       // nanoseconds
};

struct timerqueue_head {
	rb_tree_root_cached rb_root;
};

inline void timerqueue_init_head(timerqueue_head* head) { head->rb_root = RB_ROOT_CACHED; }
inline void timerqueue_init(timerqueue_node* node) { RB_CLEAR_NODE(&node->node); }
inline bool timerqueue_node_queued(const timerqueue_node* node) { return !RB_EMPTY_NODE(&node->node); }

inline timerqueue_node* timerqueue_getnext(timerqueue_head* head)
{
	rb_tree_node* leftmost = rb_first_cached(&head->rb_root);
	return leftmost ? rb_entry(leftmost, timerqueue_node, node) : nullptr;
}

// True when node became the earliest.
bool timerqueue_add(timerqueue_head* head, timerqueue_node* node);
// True while the queue is not empty afterwards.
bool timerqueue_del(timerqueue_head* head, timerqueue_node* node);
timerqueue_node* timerqueue_iterate_next(timerqueue_node* node);

} // namespace tarvo
