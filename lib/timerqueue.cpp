// Timer queue insertion, removal and iteration.
#include <tarvo/bug.h>
#include <tarvo/timerqueue.h>

namespace tarvo {

namespace {

bool warned_add_twice, warned_del_unqueued;

bool first_time(bool* flag) { return !__atomic_exchange_n(flag, true, __ATOMIC_RELAXED); }

bool expires_before(const rb_tree_node* a, const rb_tree_node* b)
{
	return rb_entry(const_cast<rb_tree_node*>(a), timerqueue_node, node)->expires <
	       rb_entry(const_cast<rb_tree_node*>(b), timerqueue_node, node)->expires;
}

} // namespace

bool timerqueue_add(timerqueue_head* head, timerqueue_node* node)
{
	// Linking a queued node a second time would corrupt the tree.
	if (!RB_EMPTY_NODE(&node->node)) {
		if (first_time(&warned_add_twice))
			WARN_ON(true);
		return false;
	}
	rb_add_cached(&node->node, &head->rb_root, expires_before);
	return head->rb_root.leftmost == &node->node;
}

bool timerqueue_del(timerqueue_head* head, timerqueue_node* node)
{
	// Erasing a node that is in no tree would corrupt this one.
	if (RB_EMPTY_NODE(&node->node)) {
		if (first_time(&warned_del_unqueued))
			WARN_ON(true);
		return !RB_EMPTY_ROOT(&head->rb_root.root);
	}
	rb_erase_cached(&node->node, &head->rb_root);
	RB_CLEAR_NODE(&node->node);
	return !RB_EMPTY_ROOT(&head->rb_root.root);
}

timerqueue_node* timerqueue_iterate_next(timerqueue_node* node)
{
	if (!node)
		return nullptr;
	rb_tree_node* next = rb_next(&node->node);
	return next ? rb_entry(next, timerqueue_node, node) : nullptr;
}

} // namespace tarvo
