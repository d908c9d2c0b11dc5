// Copies of memory and strings into fresh allocations, copies of user
// memory, kmalloc with a vmalloc fallback, and small page helpers.
#include <asm/pgtable.h>
#include <asm/uaccess.h>
#include <tarvo/bug.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/lib_services.h>
#include <tarvo/minmax.h>
#include <tarvo/mm_types.h>
#include <tarvo/page.h>
#include <tarvo/printk.h>
#include <tarvo/random.h>
#include <tarvo/sched.h>
#include <tarvo/string.h>
#include <tarvo/util.h>
#include <tarvo/vmalloc.h>

// Image bounds of read-only data (weak: host builds have none).
extern "C" const char __start_rodata[] __attribute__((weak));
extern "C" const char __end_rodata[] __attribute__((weak));

namespace tarvo {

bool is_kernel_rodata(const void* p)
{
	auto* c = static_cast<const char*>(p);
	return __start_rodata && c >= __start_rodata && c < __end_rodata;
}

namespace {

constexpr size_t page_bytes = 4096;

// The "memdup_user" bucket set; until it exists user copies come from the
// ordinary sized caches.
kmem_buckets* user_buckets; // written once at start-up

// The address our caller returns to: whom an allocation is made for.
#define CALLER_ADDR() reinterpret_cast<unsigned long>(__builtin_return_address(0))

// Sized allocation on behalf of the function that called our caller.
inline void* alloc_for(size_t size, kmem_buckets* b, gfp_t gfp, unsigned long caller)
{
	return __kmalloc_node_track_caller_noprof(size, b, gfp, NUMA_NO_NODE, caller);
}

// n + 1, saturated so that an impossible length stays impossible.
inline size_t with_terminator(size_t n) { return n == SIZE_MAX ? SIZE_MAX : n + 1; }

inline void* copy_into(void* dst, const void* src, size_t len)
{
	if (dst)
		memcpy(dst, src, len);
	return dst;
}


// Copies len user bytes: 0 or -EFAULT. Lengths above the largest signed
// 32-bit value are refused (once with a warning): no caller means them.
int copy_in(void* dst, const void* usrc, size_t len)
{
	if (WARN_ON_ONCE(len > user_copy_max))
		return -EFAULT;
	return copy_from_user(dst, usrc, len) ? -EFAULT : 0;
}

// Fills a fresh block from user memory: the block, or an error pointer
// (the block released) when there is none or the copy faults.
void* fill_from_user(void* p, const void* usrc, size_t len, void (*release)(const void*))
{
	if (!p)
		return ERR_PTR<void>(-ENOMEM);
	if (int err = copy_in(p, usrc, len)) {
		release(p);
		return ERR_PTR<void>(err);
	}
	return p;
}

// Flags of the first, kmalloc, attempt of a request that may fall back
// to vmalloc: large requests neither warn nor try hard nor insist.
gfp_t kmalloc_attempt_flags(gfp_t gfp, size_t size)
{
	if (size <= page_bytes)
		return gfp;
	gfp |= __GFP_NOWARN;
	if (!(gfp & __GFP_RETRY_MAYFAIL))
		gfp |= __GFP_NORETRY;
	return gfp & ~__GFP_NOFAIL;
}

void* kvmalloc_caller(size_t size, kmem_buckets* b, gfp_t gfp, int node, unsigned long caller)
{
	void* p = __kmalloc_node_track_caller_noprof(size, b, kmalloc_attempt_flags(gfp, size), node, caller);
	if (p || size <= page_bytes)
		return p;
	// vmalloc may sleep: atomic requests have no fallback.
	if (!gfpflags_allow_blocking(gfp))
		return nullptr;
	if (size > user_copy_max) {
		WARN_ON_ONCE(!(gfp & __GFP_NOWARN));
		return nullptr;
	}
	return vmalloc_range_alloc(size, 1, VMALLOC_START, VMALLOC_END + 1, gfp, __PAGE_KERNEL, VM_ALLOW_HUGE,
				   node, reinterpret_cast<const void*>(caller));
}

// Length of a user string with its terminator (see strndup_user). Read
// in small pieces that never cross a page, so that a string ending just
// before an unreadable page (or the end of user space) is still found.
long user_string_length(const char* ustr, long max)
{
	constexpr long piece = 64;
	char buf[piece];
	for (long done = 0; done < max;) {
		unsigned long at = reinterpret_cast<unsigned long>(ustr) + static_cast<unsigned long>(done);
		long to_page_end = static_cast<long>(page_bytes - (at & (page_bytes - 1)));
		long want = min(min(max - done, piece), to_page_end);
		unsigned long left = copy_from_user(buf, ustr + done, static_cast<unsigned long>(want));
		long got = want - static_cast<long>(left);
		for (long i = 0; i < got; i++) {
			if (!buf[i])
				return done + i + 1;
		}
		if (left)
			return 0;
		done += got;
	}
	return max + 1;
}

} // namespace

// ---- kernel copies -------------------------------------------------------

void* kmemdup_noprof(const void* src, size_t len, gfp_t gfp)
{
	return copy_into(alloc_for(len, nullptr, gfp, CALLER_ADDR()), src, len);
}

void* kmemdup_array(const void* src, size_t size, size_t count, gfp_t gfp)
{
	size_t bytes;
	if (__builtin_mul_overflow(size, count, &bytes))
		bytes = SIZE_MAX;
	return copy_into(alloc_for(bytes, nullptr, gfp, CALLER_ADDR()), src, bytes);
}

char* kmemdup_nul(const char* s, size_t len, gfp_t gfp)
{
	if (!s)
		return nullptr;
	auto* buf = static_cast<char*>(alloc_for(with_terminator(len), nullptr, gfp, CALLER_ADDR()));
	if (buf) {
		memcpy(buf, s, len);
		buf[len] = '\0';
	}
	return buf;
}

char* kstrdup(const char* s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t len = strlen(s) + 1;
	return static_cast<char*>(copy_into(alloc_for(len, nullptr, gfp, CALLER_ADDR()), s, len));
}

char* kstrndup(const char* s, size_t max, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t len = strnlen(s, max);
	auto* buf = static_cast<char*>(alloc_for(len + 1, nullptr, gfp, CALLER_ADDR()));
	if (buf) {
		memcpy(buf, s, len);
		buf[len] = '\0';
	}
	return buf;
}

const char* kstrdup_const(const char* s, gfp_t gfp)
{
	if (is_kernel_rodata(s))
		return s;
	return kstrdup(s, gfp);
}

void kfree_const(const void* p)
{
	if (!is_kernel_rodata(p))
		kfree(p);
}

void* kvmemdup(const void* src, size_t len, gfp_t gfp)
{
	return copy_into(kvmalloc_caller(len, nullptr, gfp, NUMA_NO_NODE, CALLER_ADDR()), src, len);
}

// ---- user copies ---------------------------------------------------------

void* memdup_user(const void* usrc, size_t len)
{
	void* p = alloc_for(len, user_buckets, GFP_USER | __GFP_NOWARN, CALLER_ADDR());
	return fill_from_user(p, usrc, len, kfree);
}

void* memdup_user_nul(const void* usrc, size_t len)
{
	void* p = alloc_for(with_terminator(len), nullptr, GFP_KERNEL, CALLER_ADDR());
	p = fill_from_user(p, usrc, len, kfree);
	if (!IS_ERR(p))
		static_cast<char*>(p)[len] = '\0';
	return p;
}

void* vmemdup_user(const void* usrc, size_t len)
{
	void* p = kvmalloc_caller(len, user_buckets, GFP_USER, NUMA_NO_NODE, CALLER_ADDR());
	return fill_from_user(p, usrc, len, kvfree);
}

char* strndup_user(const char* ustr, long max)
{
	long length = user_string_length(ustr, max);
	if (!length)
		return ERR_PTR<char>(-EFAULT);
	if (length > max)
		return ERR_PTR<char>(-EINVAL);
	auto* p = static_cast<char*>(memdup_user(ustr, static_cast<size_t>(length)));
	if (!IS_ERR(p))
		p[length - 1] = '\0';
	return p;
}

// ---- kmalloc with vmalloc fallback ---------------------------------------

void* __kvmalloc_node_noprof(size_t size, kmem_buckets* b, gfp_t gfp, int node)
{
	return kvmalloc_caller(size, b, gfp, node, CALLER_ADDR());
}

void kvfree(const void* p)
{
	if (is_vmalloc_addr(p))
		vfree(p);
	else
		kfree(p);
}

void kvfree_sensitive(const void* p, size_t len)
{
	if (zero_or_null_ptr(p))
		return;
	memset(const_cast<void*>(p), 0, len);
	asm volatile("" : : "r"(p) : "memory"); // keep the clear
	kvfree(p);
}

void* kvrealloc_noprof(const void* p, size_t size, gfp_t gfp)
{
	if (is_vmalloc_addr(p))
		return vmalloc_resize(p, size, gfp);
	void* n = krealloc_noprof(p, size, kmalloc_attempt_flags(gfp, size));
	if (n)
		return n;
	n = kvmalloc_caller(size, nullptr, gfp, NUMA_NO_NODE, CALLER_ADDR());
	if (!n)
		return nullptr;
	// krealloc only fails when growing: the whole old block fits.
	if (!zero_or_null_ptr(p)) {
		memcpy(n, p, ksize(p));
		kfree(p);
	}
	return n;
}

void* __vmalloc_array_noprof(size_t n, size_t size, gfp_t gfp)
{
	size_t bytes;
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return __vmalloc_noprof(bytes, gfp);
}

void* vmalloc_array_noprof(size_t n, size_t size) { return __vmalloc_array_noprof(n, size, GFP_KERNEL); }

void* __vcalloc_noprof(size_t n, size_t size, gfp_t gfp) { return __vmalloc_array_noprof(n, size, gfp | __GFP_ZERO); }

void* vcalloc_noprof(size_t n, size_t size) { return __vcalloc_noprof(n, size, GFP_KERNEL); }

// ---- pages and addresses -------------------------------------------------

unsigned long random_page_in_range(unsigned long start, unsigned long range)
{
	unsigned long rounding = (page_bytes - (start & (page_bytes - 1))) & (page_bytes - 1);
	if (rounding) {
		// Rounding up past the top of the address space, or eating the
		// whole range, leaves no page to choose from.
		if (start > ~0UL - rounding || range < rounding)
			return start;
		start += rounding;
		range -= rounding;
	}
	if (start > ~0UL - range)
		range = ~0UL - start;
	unsigned long pages = range / page_bytes;
	if (!pages)
		return start;
	unsigned long r = 0;
	// Without the random-number generator every choice is the first page.
	if (random_bytes_ready())
		get_random_bytes(&r, sizeof(r));
	return start + (r % pages) * page_bytes;
}

address_space* folio_mapping(const folio* f)
{
	if (PageSlab(&f->head))
		return nullptr;
	// Folios reach the swap cache only once swap exists; until then an
	// anonymous folio has no mapping to report.
	unsigned long word = READ_ONCE(f->head.mapping_word);
	if (word & mapping_tags)
		return nullptr;
	return reinterpret_cast<address_space*>(word);
}

anon_vma* folio_anon_area(const folio* f)
{
	unsigned long word = READ_ONCE(f->head.mapping_word);
	if ((word & mapping_tags) != anon_tag)
		return nullptr;
	return reinterpret_cast<anon_vma*>(word - anon_tag);
}

void folio_copy(folio* dst, const folio* src)
{
	unsigned long n = folio_nr_pages(src);
	for (unsigned long i = 0; i < n; i++) {
		memcpy(page_address(folio_page(dst, i)), page_address(&src->head + i), page_bytes);
		if (i + 1 < n)
			cond_resched();
	}
}

int page_compare(const page* a, const page* b) { return memcmp(page_address(a), page_address(b), page_bytes); }

void mem_dump_obj(const void* object)
{
	if (kmem_dump_obj(object))
		return;
	if (vmalloc_describe_addr(object))
		return;
	unsigned long addr = reinterpret_cast<unsigned long>(object);
	const char* type;
	if (is_vmalloc_addr(object))
		type = "vmalloc memory";
	else if (addr >= page_offset_base && frame_has_map(virt_to_phys(object) >> PAGE_SHIFT))
		type = "non-slab/vmalloc memory";
	else if (!object)
		type = "NULL pointer";
	else if (object == ZERO_SIZE_PTR)
		type = "zero-size pointer";
	else
		type = "non-paged memory";
	pr_cont(" %s\n", type);
}

// ---- start-up ------------------------------------------------------------

int memdup_user_buckets_init()
{
	user_buckets = kmem_buckets_create("memdup_user", 0, 0, static_cast<unsigned int>(user_copy_max), nullptr);
	return 0;
}

early_initcall(memdup_user_buckets_init);

} // namespace tarvo
