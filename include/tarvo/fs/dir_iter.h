// Directory iteration context: what a directory's iterate_shared operation
// is given. The actor takes one entry (name, length, position, inode number,
// type) and returns true to go on; `pos` is the directory position.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct dir_iter_ctx;
using dir_actor_t = bool (*)(dir_iter_ctx* ctx, const char* name, int namelen, s64 offset, u64 ino,
			     unsigned int type);

struct dir_iter_ctx {
	dir_actor_t actor;
	s64 pos;
};

// Directory entry types (the file type bits shifted down by 12).
constexpr unsigned int DT_UNKNOWN = 0;
constexpr unsigned int DT_FIFO = 1;
constexpr unsigned int DT_CHR = 2;
constexpr unsigned int DT_DIR = 4;
constexpr unsigned int DT_BLK = 6;
constexpr unsigned int DT_REG = 8;
constexpr unsigned int DT_LNK = 10;
constexpr unsigned int DT_SOCK = 12;

constexpr unsigned int fs_umode_to_dtype(unsigned int mode) { return (mode >> 12) & 15; }

inline bool dir_emit(dir_iter_ctx* ctx, const char* name, int namelen, u64 ino, unsigned int type)
{
	return ctx->actor(ctx, name, namelen, ctx->pos, ino, type);
}

} // namespace tarvo
