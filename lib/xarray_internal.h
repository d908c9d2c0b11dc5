// Node helpers shared by the XArray, the radix tree and the ID allocators.
#pragma once

#include <tarvo/xarray.h>

namespace tarvo {

// Takes / releases the array lock in the flavour its flags name.
void xa_lock_flavoured(xarray* xa);
void xa_unlock_flavoured(xarray* xa);

// Retry used by the __xa_ operations: drops the lock when `gfp` may sleep.
bool __xas_nomem(xarray_state* xas, gfp_t gfp);

// Detaches nothing: queues an already detached node for freeing after a
// grace period.
void xa_node_free(xa_node* node);

void* xa_entry(const xa_node* node, unsigned int offset);
xa_node* xa_parent(const xa_node* node);
void xa_set_parent(xa_node* node, xa_node* parent, unsigned int offset);
bool node_get_mark(const xa_node* node, unsigned int offset, xa_mark_t mark);

} // namespace tarvo
