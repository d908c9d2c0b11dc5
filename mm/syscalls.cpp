// The address-space system calls: argument decoding, the caller's address
// space and its lock; the work is done by the mapping services.
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <tarvo/errno.h>
#include <tarvo/fdtable.h>
#include <tarvo/file.h>
#include <tarvo/minmax.h>
#include <tarvo/mm.h>
#include <tarvo/sched.h>
#include <tarvo/syscalls.h>

#include "vma_internal.h"

namespace tarvo {

namespace {

constexpr unsigned long MAP_ANONYMOUS_FLAG = 0x20;

mm_struct* current_mm() { return get_current()->mm; }

// Faults in what a populating or locked mapping asked for; failures are
// not the call's (the mapping exists), as for any later fault.
void populate_after_mapping(mm_struct* mm, unsigned long addr, unsigned long len)
{
	mmap_read_lock(mm);
	(void)populate_span(mm, addr, addr + len, true);
	mmap_read_unlock(mm);
}

} // namespace

long sys_mmap(pt_regs* regs)
{
	const unsigned long addr = regs->di, len = regs->si, prot = regs->dx, flags = regs->r10, offset = regs->r9;
	if (offset & (PAGE_BYTES - 1))
		return -EINVAL;
	// A file mapping holds the descriptor's file for the call; the area
	// takes its own reference.
	file* f = nullptr;
	if (!(flags & MAP_ANONYMOUS_FLAG)) {
		f = fget(static_cast<unsigned int>(regs->r8));
		if (!f)
			return -EBADF;
	}
	mm_struct* mm = current_mm();
	if (mmap_write_lock_killable(mm)) {
		if (f)
			fput(f);
		return -EINTR;
	}
	unsigned long populate = 0;
	const unsigned long result =
		mmap_do_file_mapping(mm, f, addr, len, prot, flags, 0, offset >> PAGE_BITS, &populate);
	mmap_write_unlock(mm);
	if (f)
		fput(f);
	if (!IS_ERR_VALUE(result) && populate)
		populate_after_mapping(mm, result, populate);
	return static_cast<long>(result);
}

long sys_munmap(pt_regs* regs) { return munmap_syscall(current_mm(), regs->di, regs->si); }

long sys_brk(pt_regs* regs) { return static_cast<long>(brk_syscall(current_mm(), regs->di)); }

long sys_mprotect(pt_regs* regs) { return mprotect_range(current_mm(), regs->di, regs->si, regs->dx); }

long sys_mremap(pt_regs* regs)
{
	return static_cast<long>(do_mremap(current_mm(), regs->di, regs->si, regs->dx, regs->r10, regs->r8));
}

long sys_msync(pt_regs* regs) { return do_msync(current_mm(), regs->di, regs->si, regs->dx); }

long sys_madvise(pt_regs* regs) { return madvise_common(current_mm(), regs->di, regs->si, static_cast<int>(regs->dx)); }

long sys_mlock(pt_regs* regs) { return do_mlock(current_mm(), regs->di, regs->si, 0); }

long sys_mlock2(pt_regs* regs) { return do_mlock(current_mm(), regs->di, regs->si, regs->dx); }

long sys_munlock(pt_regs* regs) { return do_munlock(current_mm(), regs->di, regs->si); }

long sys_mlockall(pt_regs* regs) { return do_mlockall(current_mm(), regs->di); }

long sys_munlockall(pt_regs* regs) { return do_munlockall(current_mm()); }

long sys_mseal(pt_regs* regs) { return do_mseal(current_mm(), regs->di, regs->si, regs->dx); }

// The residency vector goes out one kernel page of bytes at a time.
long sys_mincore(pt_regs* regs)
{
	unsigned long start = regs->di, len = regs->si;
	auto* vec = reinterpret_cast<unsigned char*>(regs->dx);
	if (start & (PAGE_BYTES - 1))
		return -EINVAL;
	const unsigned long pages = (len >> PAGE_BITS) + ((len & (PAGE_BYTES - 1)) ? 1 : 0);
	if (!access_ok(vec, pages))
		return -EFAULT;
	static_assert(PAGE_BYTES == 4096);
	unsigned char chunk[512];
	for (unsigned long done = 0; done < pages;) {
		const unsigned long n = min<unsigned long>(pages - done, sizeof(chunk));
		if (int err = do_mincore(current_mm(), start + (done << PAGE_BITS), n << PAGE_BITS, chunk))
			return err;
		if (copy_to_user(vec + done, chunk, n))
			return -EFAULT;
		done += n;
	}
	return 0;
}

} // namespace tarvo
