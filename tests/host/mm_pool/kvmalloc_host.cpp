// The slab-or-vmalloc allocator for this binary: the platform layer's
// kmalloc (with its failure injection and leak count) serves every size.
#include <tarvo/util.h>

namespace tarvo {

void* __kvmalloc_node_noprof(size_t size, kmem_buckets*, gfp_t gfp, int) { return kmalloc(size, gfp); }

void kvfree(const void* p) { kfree(p); }

} // namespace tarvo
