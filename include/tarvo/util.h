// Small memory services used all over the kernel: copies of memory and
// strings into fresh allocations, copies of user memory, allocations that
// fall back from kmalloc to vmalloc, and a few page and folio helpers.
//
// Every copy is allocated with the caller's return address recorded and
// from any node. Results are NULL (kernel copies) or error pointers (user
// copies: -ENOMEM without memory, -EFAULT when the user copy faults).
#pragma once

#include <tarvo/gfp.h>
#include <tarvo/slab.h>
#include <tarvo/types.h>

namespace tarvo {

struct address_space;
struct anon_vma;
struct folio;
struct page;

// ---- kernel copies -------------------------------------------------------

[[nodiscard]] void* kmemdup_noprof(const void* src, size_t len, gfp_t gfp);
inline void* kmemdup(const void* src, size_t len, gfp_t gfp) { return kmemdup_noprof(src, len, gfp); }
// count x size bytes; an overflowing product asks for an impossible size.
[[nodiscard]] void* kmemdup_array(const void* src, size_t size, size_t count, gfp_t gfp);
// len bytes and a terminating zero; NULL source gives NULL.
[[nodiscard]] char* kmemdup_nul(const char* s, size_t len, gfp_t gfp);
[[nodiscard]] char* kstrdup(const char* s, gfp_t gfp);
// At most max characters and a terminator.
[[nodiscard]] char* kstrndup(const char* s, size_t max, gfp_t gfp);
// The string itself when it lies in the image's read-only data (which
// is never freed), else a copy. Free the result with kfree_const.
[[nodiscard]] const char* kstrdup_const(const char* s, gfp_t gfp);
// Whether p lies in the kernel's read-only data (constant strings).
[[nodiscard]] bool is_kernel_rodata(const void* p);
void kfree_const(const void* p);
// A copy made with __kvmalloc_node_noprof: free it with kvfree.
[[nodiscard]] void* kvmemdup(const void* src, size_t len, gfp_t gfp);

// ---- user copies ---------------------------------------------------------

// User copies longer than this are refused as faults.
constexpr size_t user_copy_max = 2147483647;

[[nodiscard]] void* memdup_user(const void* usrc, size_t len);
[[nodiscard]] void* memdup_user_nul(const void* usrc, size_t len);
// Free the result with kvfree.
[[nodiscard]] void* vmemdup_user(const void* usrc, size_t len);
// Copies a user string of up to count bytes: its length (the terminator
// copied too), count when no terminator lies within count bytes (none is
// written), or -EFAULT. Bytes past the terminator are not copied.
[[nodiscard]] long strncpy_from_user(char* dst, const char* src, long count);
// A user string of at most max bytes with its terminator: -EFAULT when it
// cannot be read, -EINVAL when it is longer.
[[nodiscard]] char* strndup_user(const char* ustr, long max);

// ---- kmalloc with vmalloc fallback ---------------------------------------

[[nodiscard]] void* __kvmalloc_node_noprof(size_t size, kmem_buckets* b, gfp_t gfp, int node);
inline void* kvmalloc(size_t size, gfp_t gfp) { return __kvmalloc_node_noprof(size, nullptr, gfp, NUMA_NO_NODE); }
inline void* kvzalloc(size_t size, gfp_t gfp) { return kvmalloc(size, gfp | __GFP_ZERO); }
void kvfree(const void* p);
// Clears len bytes (a clear the compiler keeps) before freeing.
void kvfree_sensitive(const void* p, size_t len);
[[nodiscard]] void* kvrealloc_noprof(const void* p, size_t size, gfp_t gfp);

[[nodiscard]] void* __vmalloc_array_noprof(size_t n, size_t size, gfp_t gfp);
[[nodiscard]] void* vmalloc_array_noprof(size_t n, size_t size);
[[nodiscard]] void* __vcalloc_noprof(size_t n, size_t size, gfp_t gfp);
[[nodiscard]] void* vcalloc_noprof(size_t n, size_t size);

// ---- pages and addresses -------------------------------------------------

// A random page-aligned address in [start, start + range); start rounded
// up to a page when less than a page of range remains.
unsigned long random_page_in_range(unsigned long start, unsigned long range);

// The file mapping of a folio: NULL for slab folios and for anonymous and
// movable ones, whose mapping word carries a type tag.
address_space* folio_mapping(const folio* f);
// The anonymous area record of an anonymous folio, else NULL.
anon_vma* folio_anon_area(const folio* f);

// Copies the source folio's pages into the destination, rescheduling
// between pages.
void folio_copy(folio* dst, const folio* src);
// memcmp of the two pages' 4096 bytes.
int page_compare(const page* a, const page* b);

// Continues the current log line with what the address points to.
void mem_dump_obj(const void* object);

// Start-up: the "memdup_user" bucket set (until then user copies come
// from the ordinary sized caches).
int memdup_user_buckets_init();

} // namespace tarvo
