// Per-process directories of the proc root.
#include <tarvo/errno.h>
#include <tarvo/pid.h>

#include "proc_base.h"

namespace tarvo {

void proc_base_start() {}

dentry* proc_process_lookup(dentry*, unsigned int) { return static_cast<dentry*>(ERR_PTR(-ENOENT)); }

int proc_process_readdir(file* f, dir_iter_ctx* ctx)
{
	proc_mount_info* info = proc_sb_info(file_inode(f)->sb);
	if (ctx->pos == PROC_ROOT_PROCESS_FIRST) {
		if (!dir_emit(ctx, "self", 4, d_inode(info->self)->ino, DT_LNK))
			return 0;
		ctx->pos++;
	}
	if (ctx->pos == PROC_ROOT_PROCESS_FIRST + 1) {
		if (!dir_emit(ctx, "thread-self", 11, d_inode(info->thread_self)->ino, DT_LNK))
			return 0;
		ctx->pos++;
	}
	return 0;
}

unsigned int proc_process_count() { return 0; }

void proc_pid_forget_inode(proc_inode*) {}

void proc_pid_flush_inodes(pid*) {}

} // namespace tarvo
