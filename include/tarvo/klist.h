// Klists: lists whose members may be removed while others iterate over
// them. Each node is reference counted; an iterator holds a reference on
// the node it stands on; a removed node is marked dead at once but only
// unlinked when its last reference goes.
//
// Node lifetime: detached -> linked (count >= 1) -> dead (marked, still
// linked while references remain) -> released (unlinked, owner none).
// The list's lock guards linking, the dead mark and every count drop that
// may release; the put callback always runs outside it.
#pragma once

#include <tarvo/list.h>
#include <tarvo/refcount.h>
#include <tarvo/spinlock.h>

namespace tarvo {

struct klist_node;

struct klist {
	spinlock_t lock;
	list_links members; // lock
	void (*get)(klist_node* node);
	void (*put)(klist_node* node);
} __aligned(sizeof(void*));

struct klist_node {
	void* owner;     // the klist; bit 0 marks the node dead; lock
	list_links link; // lock
	refcount_t refcount;
};

struct klist_iter {
	klist* list;
	klist_node* cur; // holds a reference, or none
};

void klist_init(klist* k, void (*get)(klist_node*), void (*put)(klist_node*));
void klist_add_head(klist_node* n, klist* k);
void klist_add_tail(klist_node* n, klist* k);
void klist_add_behind(klist_node* n, klist_node* pos);
void klist_add_before(klist_node* n, klist_node* pos);
void klist_del(klist_node* n);
void klist_remove(klist_node* n);
[[nodiscard]] bool klist_node_attached(const klist_node* n);
void klist_iter_init(klist* k, klist_iter* i);
void klist_iter_init_node(klist* k, klist_iter* i, klist_node* n);
klist_node* klist_next(klist_iter* i);
klist_node* klist_prev(klist_iter* i);
void klist_iter_exit(klist_iter* i);

} // namespace tarvo
