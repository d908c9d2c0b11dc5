// The initial RAM file system: "newc" cpio archives, plain or compressed,
// unpacked into the root file system at start-up.
//
// The unpacker reaches the file system only through `unpack_fs_ops`, so
// the same state machine runs in the image (over the start-up path
// helpers) and in host tests (over a scratch directory). Paths are
// relative to the root being filled.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct unpack_file;

struct unpack_fs_ops {
	// The type and permission bits of what is at path (not following a
	// final symbolic link), or -ENOENT.
	int (*lstat_mode)(void* ctx, const char* path, u32* mode);
	int (*mkdir)(void* ctx, const char* path, u32 mode);
	int (*mknod)(void* ctx, const char* path, u32 mode, u32 rdev_major, u32 rdev_minor);
	int (*symlink)(void* ctx, const char* target, const char* path);
	int (*link)(void* ctx, const char* old_path, const char* new_path);
	int (*unlink)(void* ctx, const char* path);
	int (*rmdir)(void* ctx, const char* path);
	// Owner without following a final symbolic link; mode bits.
	int (*lchown)(void* ctx, const char* path, u32 uid, u32 gid);
	int (*chmod)(void* ctx, const char* path, u32 mode);
	// A regular file opened for writing (created, truncated on request);
	// null with *err set on failure.
	unpack_file* (*open_write)(void* ctx, const char* path, bool truncate, u32 mode, int* err);
	int (*set_size)(void* ctx, unpack_file* f, u64 size);
	// Bytes written at pos, or a negative error.
	long (*write)(void* ctx, unpack_file* f, const void* buf, size_t len, u64 pos);
	void (*close)(void* ctx, unpack_file* f);
};

// Unpacks the archives (newc members, NUL padding, compressed archives)
// in buf; returns the first error text, or null.
const char* unpack_archive(const u8* buf, size_t len, const unpack_fs_ops& ops, void* ctx);

// Blocks until the initial RAM file system is unpacked.
void wait_for_initramfs();

// Mounts the root file system when the initial RAM file system holds no
// usable program (pid 1, after the initcalls).
void prepare_root_mount();

// pid 1's last steps: the console, the root, and the first program (never
// returns).
[[noreturn]] void start_first_program();

} // namespace tarvo
