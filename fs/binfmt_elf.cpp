// The ELF loader: static and position-independent programs, with or
// without a program interpreter. It commits the exec, maps the program
// and its interpreter, lays out the initial stack with the argument,
// environment and auxiliary vectors, and starts the thread.
//
// Segments are private mappings of the file's page cache, so processes
// running the same file share its clean pages; a segment's zero-filled
// part (bss) is the zeroed rest of its last file page plus anonymous
// memory.
#include <tarvo/file.h>
#include <tarvo/fs.h>
#include <asm/cpufeature.h>
#include <asm/fpu.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/thread_state.h>
#include <asm/uaccess.h>
#include <tarvo/binfmts.h>
#include <tarvo/cred.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/mm.h>
#include <tarvo/printk.h>
#include <tarvo/random.h>
#include <tarvo/sched.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/vm_area.h>
#include <tarvo/vmalloc.h>

#include "binfmt_internal.h"
#include "exec_vfs.h"

namespace tarvo {

namespace {

constexpr u64 PAGE = PAGE_BYTES;
constexpr u64 TASK_SIZE = EXEC_STACK_TOP;
constexpr u64 ELF_ET_DYN_BASE = 0x555555554aaa;
constexpr unsigned long MAP_PRIVATE = 0x02;
constexpr unsigned long MAP_FIXED = 0x10;
constexpr unsigned long MAP_ANONYMOUS = 0x20;
constexpr unsigned long MAP_FIXED_NOREPLACE = 0x100000;
constexpr unsigned long PROT_READ = 1, PROT_WRITE = 2, PROT_EXEC = 4;
constexpr int AUXV_SAVED = 25;
constexpr u64 BRK_RANDOM_RANGE = u64{1} << 30;

// The randomisation setting (kernel.randomize_va_space).
int randomize_va_space = 2;

u64 page_start(u64 a) { return a & ~(PAGE - 1); }
u64 page_end(u64 a) { return (a + PAGE - 1) & ~(PAGE - 1); }

unsigned long segment_prot(u32 p_flags)
{
	return ((p_flags & PF_R) ? PROT_READ : 0) | ((p_flags & PF_W) ? PROT_WRITE : 0) |
	       ((p_flags & PF_X) ? PROT_EXEC : 0);
}

// The program headers of a checked file header; an array to kfree, or an
// error pointer (ENOEXEC for every failure, as the loader reports them).
elf64_phdr* read_phdrs(file* f, const elf64_ehdr* h)
{
	long bytes = elf_phdr_table_bytes(h);
	if (bytes < 0)
		return static_cast<elf64_phdr*>(ERR_PTR(-ENOEXEC));
	auto* ph = static_cast<elf64_phdr*>(kmalloc(bytes, GFP_KERNEL));
	if (!ph)
		return static_cast<elf64_phdr*>(ERR_PTR(-ENOEXEC));
	if (exec_vfs_read(f, ph, bytes, h->e_phoff) != bytes) {
		kfree(ph);
		return static_cast<elf64_phdr*>(ERR_PTR(-ENOEXEC));
	}
	return ph;
}

// Anonymous private memory at [addr, addr + len) with prot; fixed or
// fixed-no-replace placement, or free placement with a hint.
u64 map_anon(u64 addr, u64 len, unsigned long prot, unsigned long placement)
{
	mm_struct* mm = get_current()->mm;
	if (mmap_write_lock_killable(mm))
		return static_cast<u64>(-EINTR);
	unsigned long populate = 0;
	u64 r = mmap_do_mapping(mm, addr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS | placement, 0, 0, &populate);
	mmap_write_unlock(mm);
	return r;
}

// The file's pages under [start, start + len) as a private mapping, from
// the page of file offset `offset`.
u64 map_file(file* f, u64 start, u64 len, u64 offset, unsigned long prot, unsigned long placement)
{
	mm_struct* mm = get_current()->mm;
	if (mmap_write_lock_killable(mm))
		return static_cast<u64>(-EINTR);
	unsigned long populate = 0;
	u64 r = mmap_do_file_mapping(mm, f, start, len, prot, MAP_PRIVATE | placement, 0, offset >> PAGE_BITS,
				     &populate);
	mmap_write_unlock(mm);
	return r;
}

void report_taken(u64 start)
{
	pr_info("%d (%s): Uhuuh, elf segment at %px requested but the memory is mapped already\n",
		get_current()->pid, get_current()->command_name, reinterpret_cast<void*>(start));
}

// Zeroes user memory [dst, dst + len) (less than a page): 0 or -EFAULT.
int zero_user(u64 dst, u64 len)
{
	static const u8 zeros[PAGE_BYTES] = {};
	return copy_to_user(reinterpret_cast<void*>(dst), zeros, len) ? -EFAULT : 0;
}

// One PT_LOAD segment at address a (page-offset as p_vaddr): the file's
// pages mapped privately from the page cache, the rest of the last file
// page zeroed, and anonymous memory for what p_memsz adds beyond it. The
// start of the mapping, or an error value.
u64 map_segment(file* f, u64 a, const elf64_phdr* p, unsigned long placement)
{
	const u64 start = page_start(a);
	const u64 in_page = p->p_vaddr & (PAGE - 1);
	const unsigned long prot = segment_prot(p->p_flags);
	if (!p->p_filesz) {
		const u64 len = page_end(a + p->p_memsz) - start;
		if (!len)
			return start;
		u64 got = map_anon(start, len, prot, placement);
		if (static_cast<long>(got) == -EEXIST)
			report_taken(start);
		return got;
	}
	// The file offset and the address share their place in the page.
	if (p->p_offset < in_page || ((p->p_offset - in_page) & (PAGE - 1)))
		return static_cast<u64>(-EINVAL);
	u64 got = map_file(f, start, page_end(p->p_filesz + in_page), p->p_offset - in_page, prot, placement);
	if (IS_ERR_VALUE(got)) {
		if (static_cast<long>(got) == -EEXIST)
			report_taken(start);
		return got;
	}
	if (p->p_memsz <= p->p_filesz)
		return got;
	const u64 file_end = got + in_page + p->p_filesz;
	const u64 tail = page_end(file_end) - file_end;
	if (tail && zero_user(file_end, tail) && (prot & PROT_WRITE))
		return static_cast<u64>(-EFAULT);
	const u64 anon_end = page_end(got + in_page + p->p_memsz);
	if (anon_end > page_end(file_end)) {
		u64 r = map_anon(page_end(file_end), anon_end - page_end(file_end), prot, MAP_FIXED);
		if (IS_ERR_VALUE(r))
			return r;
	}
	return got;
}

// Reserves a free range of span bytes aligned to align: its start.
u64 reserve_aligned(u64 span, u64 align)
{
	u64 r = map_anon(0, span + align, PROT_READ, 0);
	if (IS_ERR_VALUE(r))
		return r;
	int err = vm_munmap(get_current()->mm, r, span + align);
	if (err)
		return static_cast<u64>(static_cast<long>(err));
	return (r + align - 1) & ~(align - 1);
}

struct image_bounds {
	u64 code_start = ~u64{0}, code_end = 0, data_start = 0, data_end = 0, brk = 0;
	u64 phdr_addr = 0;
};

// Maps the program's PT_LOAD segments; *bias gets its load bias.
int map_program(bprm* b, const elf64_ehdr* h, const elf64_phdr* ph, bool with_interp, u64* bias, image_bounds* ib)
{
	const int n = h->e_phnum;
	bool first = true;
	*bias = 0;
	for (int i = 0; i < n; i++) {
		const elf64_phdr* p = &ph[i];
		if (p->p_type != PT_LOAD)
			continue;
		if (elf_load_segment_check(p, TASK_SIZE))
			return -EINVAL;
		unsigned long placement = MAP_FIXED;
		if (first) {
			placement = MAP_FIXED_NOREPLACE;
			if (h->e_type == ET_DYN) {
				u64 lowest = 0;
				const u64 span = elf_load_span(ph, n, &lowest);
				if (!span)
					return -EINVAL;
				const u64 align = elf_max_alignment(ph, n);
				if (with_interp) {
					u64 base = ELF_ET_DYN_BASE;
					if (b->randomize)
						base += (exec_random_u64() & ((u64{1} << 28) - 1)) << PAGE_BITS;
					base &= ~(align - 1);
					*bias = page_start(base - p->p_vaddr);
				} else {
					u64 base = reserve_aligned(span, align);
					if (IS_ERR_VALUE(base))
						return static_cast<int>(static_cast<long>(base));
					*bias = base - lowest;
				}
			}
			first = false;
		}
		u64 got = map_segment(b->exec_file, *bias + p->p_vaddr, p, placement);
		if (IS_ERR_VALUE(got))
			return static_cast<int>(static_cast<long>(got));
		if (h->e_phoff >= p->p_offset && h->e_phoff < p->p_offset + p->p_filesz)
			ib->phdr_addr = h->e_phoff - p->p_offset + p->p_vaddr;
		if ((p->p_flags & PF_X) && p->p_vaddr < ib->code_start)
			ib->code_start = p->p_vaddr;
		if (p->p_vaddr > ib->data_start)
			ib->data_start = p->p_vaddr;
		if ((p->p_flags & PF_X) && p->p_vaddr + p->p_filesz > ib->code_end)
			ib->code_end = p->p_vaddr + p->p_filesz;
		if (p->p_vaddr + p->p_filesz > ib->data_end)
			ib->data_end = p->p_vaddr + p->p_filesz;
		if (p->p_vaddr + p->p_memsz > ib->brk)
			ib->brk = p->p_vaddr + p->p_memsz;
	}
	return 0;
}

// Maps the interpreter; its load address, or an error value.
u64 map_interpreter(file* f, const elf64_ehdr* h, const elf64_phdr* ph)
{
	if ((h->e_type != ET_EXEC && h->e_type != ET_DYN) || !f->f_op->mmap)
		return static_cast<u64>(-ELIBBAD);
	const int n = h->e_phnum;
	u64 lowest = 0;
	const u64 span = elf_load_span(ph, n, &lowest);
	if (!span)
		return static_cast<u64>(-EINVAL);
	u64 load = 0;
	bool first = true;
	for (int i = 0; i < n; i++) {
		const elf64_phdr* p = &ph[i];
		if (p->p_type != PT_LOAD)
			continue;
		if (elf_load_segment_check(p, TASK_SIZE))
			return static_cast<u64>(-ENOMEM);
		if (first && h->e_type == ET_DYN) {
			u64 base = reserve_aligned(span, elf_max_alignment(ph, n));
			if (IS_ERR_VALUE(base))
				return base;
			load = base - lowest;
		}
		first = false;
		u64 got = map_segment(f, load + p->p_vaddr, p, MAP_FIXED);
		if (IS_ERR_VALUE(got))
			return got;
	}
	return load;
}

struct loader_state {
	file* interp = nullptr;
	elf64_ehdr interp_header = {};
	elf64_phdr* interp_phdrs = nullptr;
	elf64_phdr* phdrs = nullptr;
	char* interp_name = nullptr;

	~loader_state()
	{
		if (interp)
			exec_file_close(interp);
		kfree(interp_phdrs);
		kfree(phdrs);
		kfree(interp_name);
	}
};

// The interpreter named by PT_INTERP: opened, its header read and checked.
int open_interpreter(bprm* b, const elf64_phdr* p, loader_state* ls)
{
	if (p->p_filesz < 2 || p->p_filesz > 4096)
		return -ENOEXEC;
	ls->interp_name = static_cast<char*>(kmalloc(p->p_filesz, GFP_KERNEL));
	if (!ls->interp_name)
		return -ENOMEM;
	long got = exec_vfs_read(b->exec_file, ls->interp_name, p->p_filesz, p->p_offset);
	if (got < 0)
		return static_cast<int>(got);
	if (static_cast<u64>(got) != p->p_filesz)
		return -EIO;
	if (ls->interp_name[p->p_filesz - 1] != '\0')
		return -ENOEXEC;
	file* f = open_exec(ls->interp_name);
	if (IS_ERR(f))
		return static_cast<int>(PTR_ERR(f));
	ls->interp = f;
	would_dump(b, f);
	got = exec_vfs_read(f, &ls->interp_header, sizeof(ls->interp_header), 0);
	if (got < 0)
		return static_cast<int>(got);
	if (got != sizeof(ls->interp_header))
		return -EIO;
	if (memcmp(ls->interp_header.e_ident, "\x7f" "ELF", 4) || ls->interp_header.e_machine != EM_X86_64)
		return -ELIBBAD;
	ls->interp_phdrs = read_phdrs(f, &ls->interp_header);
	if (IS_ERR(ls->interp_phdrs)) {
		ls->interp_phdrs = nullptr;
		return -ELIBBAD;
	}
	return 0;
}

// The auxiliary vector in its specified order; returns the pair count.
int fill_auxv(bprm* b, auxv_pair* v, const elf64_ehdr* h, u64 bias, u64 interp_base, const image_bounds& ib)
{
	const cred* c = current_cred();
	int n = 0;
	auto put = [&](u64 type, u64 value) { v[n++] = {type, value}; };
	put(AT_MINSIGSTKSZ, fpu_user_config.default_size + 1024);
	put(AT_HWCAP, boot_cpu_data.capability[0]);
	put(AT_PAGESZ, PAGE);
	put(AT_CLKTCK, 100);
	put(AT_PHDR, ib.phdr_addr + bias);
	put(AT_PHENT, sizeof(elf64_phdr));
	put(AT_PHNUM, h->e_phnum);
	put(AT_BASE, interp_base);
	put(AT_FLAGS, (b->name_flags & BPRM_NAME_PRESERVE_ARGV0) ? 1 : 0);
	put(AT_ENTRY, h->e_entry + bias);
	put(AT_UID, c->uid);
	put(AT_EUID, c->euid);
	put(AT_GID, c->gid);
	put(AT_EGID, c->egid);
	put(AT_SECURE, (b->flags & BPRM_SECURE_EXEC) ? 1 : 0);
	put(AT_RANDOM, 0);
	put(AT_HWCAP2, 0);
	put(AT_EXECFN, b->execfn_addr);
	put(AT_PLATFORM, 0);
	if (b->flags & BPRM_PASS_EXEC_FD)
		put(AT_EXECFD, static_cast<u64>(b->exec_fd));
	put(AT_NULL, 0);
	return n;
}

// Where the program break starts: above the highest segment, or at the
// base of position-independent programs for a static one (whose segments
// lie elsewhere); when randomising fully, a page of gap above the
// segments, then anywhere in the following 1 GiB.
u64 initial_break(const bprm* b, bool static_pie, u64 segments_end)
{
	u64 brk = page_end(static_pie ? ELF_ET_DYN_BASE : segments_end);
	if (!b->randomize || randomize_va_space < 2)
		return brk;
	if (!static_pie)
		brk += PAGE;
	return brk + ((exec_random_u64() % (BRK_RANDOM_RANGE >> PAGE_BITS)) << PAGE_BITS);
}

// The strings are in the new stack now (the current address space).
long stack_string_len(void*, u64 addr)
{
	long len = exec_user_string_len(addr);
	return len > static_cast<long>(MAX_ARG_STRLEN) ? -EINVAL : len;
}

// The tables below the strings; the stack pointer, or an error.
long build_stack_tables(bprm* b, const auxv_pair* auxv, int auxv_count)
{
	u64 top = b->arg_top;
	if (b->randomize)
		top -= exec_random_u64() % 8192;
	top &= ~u64{15};
	u8 random[16];
	for (int i = 0; i < 2; i++) {
		u64 r = exec_random_u64();
		memcpy(random + 8 * i, &r, 8);
	}
	stack_plan plan = {b->arg_top, top, b->argc, b->envc, random, auxv, auxv_count, stack_string_len, nullptr};
	const u64 image_len = (static_cast<u64>(b->argc) + b->envc + 3 + 2 * AUXV_SAVED) * 8 + 64;
	u8* image = static_cast<u8*>(vmalloc(image_len));
	if (!image)
		return -ENOMEM;
	u64 sp = 0, arg_end = 0, env_end = 0;
	long len = stack_image_build(plan, image, image_len, &sp, &arg_end, &env_end);
	if (len > 0 && copy_to_user(reinterpret_cast<void*>(sp), image, len))
		len = -EFAULT;
	vfree(image);
	if (len < 0)
		return len;
	mm_struct* mm = get_current()->mm;
	mm->arg_start = plan.strings_start;
	mm->arg_end = mm->env_start = arg_end;
	mm->env_end = env_end;
	b->arg_top = sp;
	return static_cast<long>(sp);
}

// The registers of the new image: everything clear but the entry point,
// the stack and the user segments.
void start_thread(pt_regs* regs, u64 entry, u64 sp)
{
	memset(regs, 0, sizeof(*regs));
	regs->ip = entry;
	regs->sp = sp;
	regs->cs = __USER_CS;
	regs->ss = __USER_DS;
	regs->flags = X86_EFLAGS_IF;
}

int load_elf_binary(bprm* b)
{
	elf64_ehdr h;
	memcpy(&h, b->header_buf, sizeof(h));
	// Program files must offer a mapping of their contents.
	if (elf_header_check(&h) || !b->exec_file->f_op->mmap)
		return -ENOEXEC;
	loader_state ls;
	ls.phdrs = read_phdrs(b->exec_file, &h);
	if (IS_ERR(ls.phdrs)) {
		ls.phdrs = nullptr;
		return -ENOEXEC;
	}
	for (int i = 0; i < h.e_phnum; i++) {
		if (ls.phdrs[i].p_type != PT_INTERP)
			continue;
		if (int err = open_interpreter(b, &ls.phdrs[i], &ls))
			return err;
		break;
	}
	const int stack_mode = elf_stack_mode(ls.phdrs, h.e_phnum);

	if (int err = begin_new_exec(b))
		return err;
	task_struct* task = get_current();
	b->randomize = randomize_va_space != 0;
	if (b->randomize)
		task->flags |= TF_RANDOMIZE;
	setup_new_exec(b);
	u64 stack_top = EXEC_STACK_TOP;
	if (b->randomize)
		stack_top -= (exec_random_u64() & ((u64{1} << 22) - 1)) << PAGE_BITS;
	if (int err = setup_arg_pages(b, stack_top, stack_mode))
		return err;

	const bool with_interp = ls.interp != nullptr;
	u64 bias = 0;
	image_bounds ib;
	if (int err = map_program(b, &h, ls.phdrs, with_interp, &bias, &ib))
		return err;
	u64 entry = h.e_entry + bias;
	u64 interp_base = 0;
	if (ls.interp) {
		u64 base = map_interpreter(ls.interp, &ls.interp_header, ls.interp_phdrs);
		if (IS_ERR_VALUE(base))
			return static_cast<int>(static_cast<long>(base));
		interp_base = base;
		entry = base + ls.interp_header.e_entry;
		exec_file_close(ls.interp);
		ls.interp = nullptr;
	} else if (entry >= TASK_SIZE) {
		return -EINVAL;
	}

	set_binfmt(&elf_format);
	mm_struct* mm = task->mm;
	mm->code_start = ib.code_start + bias;
	mm->code_end = ib.code_end + bias;
	mm->data_start = ib.data_start + bias;
	mm->data_end = ib.data_end + bias;
	mm->heap_start = mm->brk = initial_break(b, h.e_type == ET_DYN && !with_interp, ib.brk + bias);

	auxv_pair auxv[AUXV_SAVED];
	int auxv_count = fill_auxv(b, auxv, &h, bias, interp_base, ib);
	long sp = build_stack_tables(b, auxv, auxv_count);
	if (sp < 0)
		return static_cast<int>(sp);
	// Kept as the program got it (with the addresses the stack layout
	// filled in), after argc and the two null-ended pointer arrays.
	static_assert(sizeof(mm->saved_auxv) == sizeof(auxv));
	u64 auxv_at = static_cast<u64>(sp) + 8 * (3 + static_cast<u64>(b->argc) + static_cast<u64>(b->envc));
	if (copy_from_user(mm->saved_auxv, reinterpret_cast<const void*>(auxv_at), sizeof(auxv_pair) * size_t(auxv_count)))
		return -EFAULT;
	mm->stack_start = static_cast<u64>(sp);

	start_thread(task_pt_regs(task), entry, static_cast<u64>(sp));
	finalize_exec(b);
	return 0;
}

} // namespace

binfmt elf_format = {{}, nullptr, load_elf_binary};

} // namespace tarvo
