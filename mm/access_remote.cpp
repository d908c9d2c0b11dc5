// Another task's memory, page by page: each page is faulted in and held
// by a reference while the bytes are copied through the direct mapping.
#include <tarvo/errno.h>
#include <tarvo/mm.h>
#include <tarvo/mm_fault.h>
#include <tarvo/mm_lifecycle.h>
#include <tarvo/mm_remote.h>
#include <tarvo/page.h>
#include <tarvo/sched.h>
#include <tarvo/string.h>

#include "user_frames.h"

namespace tarvo {

int access_remote_vm(mm_struct* mm, unsigned long addr, void* buf, int len, unsigned int flags)
{
	const u32 grab = ((flags & REMOTE_WRITE) ? GRAB_WRITE : 0) | ((flags & REMOTE_FORCE) ? GRAB_FORCE : 0);
	auto* cursor = static_cast<u8*>(buf);
	int done = 0;
	if (mmap_read_lock_killable(mm))
		return 0;
	while (done < len) {
		page* p = nullptr;
		if (get_user_pages_remote(mm, addr, 1, grab, &p) != 1)
			break;
		const unsigned long offset = addr & (PAGE_SIZE - 1);
		int chunk = static_cast<int>(PAGE_SIZE - offset);
		if (chunk > len - done)
			chunk = len - done;
		u8* at = static_cast<u8*>(user_page_address(p)) + offset;
		if (flags & REMOTE_WRITE)
			memcpy(at, cursor, static_cast<size_t>(chunk));
		else
			memcpy(cursor, at, static_cast<size_t>(chunk));
		user_page_put(p);
		done += chunk;
		cursor += chunk;
		addr += static_cast<unsigned long>(chunk);
	}
	mmap_read_unlock(mm);
	return done;
}

// The task is stopped or is the caller: its address space stays put.
int access_task_vm(task_struct* task, unsigned long addr, void* buf, int len, unsigned int flags)
{
	mm_struct* mm = READ_ONCE(task->mm);
	if (!mm)
		return 0;
	mmget(mm);
	int done = access_remote_vm(mm, addr, buf, len, flags);
	mmput(mm);
	return done;
}

} // namespace tarvo
