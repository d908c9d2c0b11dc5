// Run-time writers of kernel text. The text is written through the
// linear-map alias of its pages (the executing mapping is never made
// writable), and live instructions are changed under the INT3 protocol
// with every CPU serialized between the steps.
#include <asm/alternative.h>
#include <asm/ptrace.h>
#include <asm/text_patch.h>
#include <tarvo/bug.h>
#include <tarvo/cpu.h>
#include <tarvo/extable.h>
#include <tarvo/irqflags.h>
#include <tarvo/page.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <asm/processor.h>
#include <tarvo/sched.h>
#include <tarvo/smp.h>
#include <tarvo/string.h>
#include <tarvo/vmalloc.h>

#include <asm/direct_map.h>
#include <asm/page_types.h>

extern "C" char _text[], _end[];

namespace tarvo {

DEFINE_MUTEX(text_patch_mutex);

// The sites of the live change in progress. count is 0 when there is none;
// the trap side uses sites only while it holds a count.
struct text_patch_desc {
	text_patch_site* sites;
	u32 nr;
	u32 count;
};
static text_patch_desc patch_desc;

static struct {
	text_patch_site sites[TEXT_PATCH_VEC_MAX];
	unsigned int nr;
} patch_vec;

unsigned long text_patch_emulated;

// The statistics are bumped from any CPU; on one CPU the lock is dropped.
static void count_one(unsigned long* counter) { asm volatile(LOCK_PREFIX "incq %0" : "+m"(*counter) : : "cc"); }

static unsigned long text_base() { return reinterpret_cast<unsigned long>(_text); }

static bool in_kernel_image(unsigned long a)
{
	return a >= reinterpret_cast<unsigned long>(_text) && a < reinterpret_cast<unsigned long>(_end);
}

// The linear-map address of the byte at addr (kernel image or vmalloc
// space; anything else is fatal).
static u8* writable_alias(unsigned long addr)
{
	if (in_kernel_image(addr))
		return static_cast<u8*>(__va(__pa(addr)));
	page* p = is_vmalloc_or_module_addr(reinterpret_cast<void*>(addr))
			  ? vmalloc_to_page(reinterpret_cast<void*>(addr))
			  : nullptr;
	if (!p)
		panic("text patching: no page behind %lx\n", addr);
	return static_cast<u8*>(page_direct_address(p)) + (addr & (PAGE_SIZE - 1));
}

using write_fn = void (*)(u8* dst, const void* src, size_t len);

static void write_copy(u8* dst, const void* src, size_t len) { memcpy(dst, src, len); }
static void write_fill(u8* dst, const void* src, size_t len) { memset(dst, *static_cast<const u8*>(src), len); }

static void* map_and_write(write_fn write, void* addr, const void* src, size_t len)
{
	if (!boot_allocator_retired)
		panic("text patching before the page allocator runs\n");
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	size_t first = PAGE_SIZE - (a & (PAGE_SIZE - 1));
	if (first > len)
		first = len;
	if (len - first > PAGE_SIZE)
		panic("text patching: %zu bytes at %px cross two page boundaries\n", len, addr);
	unsigned long flags;
	local_irq_save(flags);
	write(writable_alias(a), src, first);
	if (len > first)
		write(writable_alias(a + first), static_cast<const u8*>(src) + (write == write_copy ? first : 0),
		      len - first);
	if (write == write_copy && memcmp(addr, src, len))
		panic("text patching: %px does not read back what was written\n", addr);
	arch_local_irq_restore(flags);
	return addr;
}

void* text_patch(void* addr, const void* bytes, size_t len)
{
	return map_and_write(write_copy, addr, bytes, len);
}

void* text_patch_kgdb(void* addr, const void* bytes, size_t len) { return text_patch(addr, bytes, len); }

static void* patch_pieces(write_fn write, void* addr, const void* src, size_t len)
{
	if (addr_in_core_kernel_text(reinterpret_cast<unsigned long>(addr))) {
		WARN_ONCE(1, "text patching: refusing to copy into core kernel text at %px\n", addr);
		return nullptr;
	}
	MutexGuard guard(text_patch_mutex);
	size_t done = 0;
	while (done < len) {
		unsigned long pos = reinterpret_cast<unsigned long>(addr) + done;
		size_t n = 2 * PAGE_SIZE - (pos & (PAGE_SIZE - 1));
		if (n > len - done)
			n = len - done;
		const void* piece = write == write_copy ? static_cast<const u8*>(src) + done : src;
		map_and_write(write, reinterpret_cast<void*>(pos), piece, n);
		done += n;
	}
	return addr;
}

void* text_patch_copy(void* addr, const void* src, size_t len) { return patch_pieces(write_copy, addr, src, len); }

void* text_patch_set(void* addr, int byte, size_t len)
{
	u8 b = static_cast<u8>(byte);
	return patch_pieces(write_fill, addr, &b, len);
}

static void serialize_here(void*) { serialize_core(); }

void text_patch_sync() { on_each_cpu(serialize_here, nullptr, 1); }

static void put_ref() { __atomic_sub_fetch(&patch_desc.count, 1, __ATOMIC_RELEASE); }

static bool get_ref()
{
	u32 c = __atomic_load_n(&patch_desc.count, __ATOMIC_RELAXED);
	while (c) {
		if (__atomic_compare_exchange_n(&patch_desc.count, &c, c + 1, false, __ATOMIC_ACQUIRE,
						__ATOMIC_RELAXED))
			return true;
	}
	return false;
}

unsigned long text_patch_spurious;

// A CPU may still run an INT3 that a finished change has replaced (an
// emulator's cached translation can outlive the write): run the
// instruction that is there now, or restart on it.
static int int3_replaced(pt_regs* regs, unsigned long ip)
{
	const u8* at = reinterpret_cast<const u8*>(ip);
	u8 first = READ_ONCE(*at);
	if (first == INT3_OPCODE) {
		// Ours only when a change has begun meanwhile: trap again.
		if (!__atomic_load_n(&patch_desc.count, __ATOMIC_ACQUIRE))
			return 0;
		regs->ip = ip;
		return 1;
	}
	count_one(&text_patch_spurious);
	u8 now[ALT_INSN_MAX];
	memcpy(now, at, sizeof(now));
	now[0] = first;
	alt_insn insn;
	text_patch_site site;
	if (alt_insn_decode(now, sizeof(now), &insn) && insn.length <= 6 &&
	    !text_patch_site_init(&site, text_base(), at, now, insn.length, nullptr) && text_patch_emulate(&site, ip, regs))
		return 1;
	regs->ip = ip;
	return 1;
}

int text_patch_int3_handler(pt_regs* regs)
{
	if (user_mode(regs))
		return 0;
	unsigned long ip = regs->ip - 1;
	if (!get_ref())
		return int3_replaced(regs, ip);
	const text_patch_site* site = text_patch_find(patch_desc.sites, patch_desc.nr, text_base(), ip);
	int handled = 0;
	if (site && site->opcode != INT3_OPCODE) {
		if (!text_patch_emulate(site, ip, regs))
			panic("text patching: cannot emulate opcode %#x at %lx\n", site->opcode, ip);
		handled = 1;
		count_one(&text_patch_emulated);
	}
	put_ref();
	return handled ? 1 : int3_replaced(regs, ip);
}

static u8* site_addr(const text_patch_site* s)
{
	return reinterpret_cast<u8*>(text_base() + static_cast<unsigned long>(static_cast<long>(s->rel_addr)));
}

// The new bytes of a site as they go into the text.
static unsigned int site_new_bytes(const text_patch_site* s, u8* out)
{
	if (s->len == 6) {
		out[0] = 0x0f;
		memcpy(out + 1, s->bytes, 5);
	} else {
		memcpy(out, s->bytes, s->len);
	}
	return s->len;
}

static void text_patch_batch(text_patch_site* sites, unsigned int n)
{
	patch_desc.sites = sites;
	patch_desc.nr = n;
	__atomic_store_n(&patch_desc.count, 1, __ATOMIC_RELEASE);
	cond_resched();

	// 1: an INT3 on every first byte; from here on a CPU reaching a site
	// traps and has the new instruction emulated.
	const u8 int3 = INT3_OPCODE;
	for (unsigned int i = 0; i < n; i++) {
		sites[i].old = *site_addr(&sites[i]);
		text_patch(site_addr(&sites[i]), &int3, 1);
	}
	text_patch_sync();

	// 2: the tails, behind the INT3.
	bool wrote = false;
	for (unsigned int i = 0; i < n; i++) {
		u8 buf[6];
		unsigned int len = site_new_bytes(&sites[i], buf);
		if (len > 1) {
			text_patch(site_addr(&sites[i]) + 1, buf + 1, len - 1);
			wrote = true;
		}
	}
	if (wrote)
		text_patch_sync();

	// 3: the new first bytes.
	wrote = false;
	for (unsigned int i = 0; i < n; i++) {
		u8 buf[6];
		site_new_bytes(&sites[i], buf);
		if (buf[0] != INT3_OPCODE) {
			text_patch(site_addr(&sites[i]), buf, 1);
			wrote = true;
		}
	}
	if (wrote)
		text_patch_sync();

	// 4: wait until no trap still looks at the sites.
	if (__atomic_sub_fetch(&patch_desc.count, 1, __ATOMIC_ACQ_REL))
		while (__atomic_load_n(&patch_desc.count, __ATOMIC_ACQUIRE))
			cpu_relax();
}

static void site_init_or_die(text_patch_site* site, void* addr, const void* bytes, size_t len, const void* emulate)
{
	if (text_patch_site_init(site, text_base(), static_cast<const u8*>(addr), static_cast<const u8*>(bytes), len,
				 static_cast<const u8*>(emulate)))
		panic("text patching: cannot change %zu bytes at %px live\n", len, addr);
}

static void text_patch_flush(void* addr)
{
	unsigned int n = patch_vec.nr;
	if (!n)
		return;
	unsigned long last = reinterpret_cast<unsigned long>(site_addr(&patch_vec.sites[n - 1]));
	if (n == TEXT_PATCH_VEC_MAX || !addr || reinterpret_cast<unsigned long>(addr) < last) {
		text_patch_batch(patch_vec.sites, n);
		patch_vec.nr = 0;
	}
}

void text_patch_queue(void* addr, const void* bytes, size_t len, const void* emulate)
{
	text_patch_flush(addr);
	site_init_or_die(&patch_vec.sites[patch_vec.nr++], addr, bytes, len, emulate);
}

void text_patch_finish() { text_patch_flush(nullptr); }

void text_patch_live(void* addr, const void* bytes, size_t len, const void* emulate)
{
	text_patch_site site;
	site_init_or_die(&site, addr, bytes, len, emulate);
	text_patch_batch(&site, 1);
}

} // namespace tarvo
