// The path walk's state, shared by the files of the walk (namei*.cpp) and
// the opens by name.
#pragma once

#include <tarvo/fs.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/namei.h>

namespace tarvo {

// A symbolic link being followed: its path (counted), the release its
// get_link asked for, and the rest of the name that included it.
struct walk_link {
	path wl_link;
	link_release wl_release;
	const char* wl_rest;
};

// ws_state bits.
constexpr u32 WS_ROOT_PRESET = 0x1;  // the caller supplied the root
constexpr u32 WS_ROOT_GRABBED = 0x2; // the walk holds references on ws_root
constexpr u32 WS_JUMPED = 0x4;	     // the last step was not a plain child lookup

// Step flags of walk_one_component.
constexpr u32 STEP_TRAILING = 0x1; // the last component of the whole name
constexpr u32 STEP_MORE = 0x2;	   // further components follow
constexpr u32 STEP_NOFOLLOW = 0x4;

constexpr u32 WALK_INLINE_LINKS = 2;

// One walk, on its caller's stack. Every reference held is dropped by
// walk_terminate: the position, each pushed link, a grabbed root.
struct walk_state {
	path ws_path;	      // current position (counted)
	hashed_name ws_last;  // the last component found (points into the name)
	path ws_root;	      // the root in effect (counted when WS_ROOT_GRABBED)
	inode* ws_inode;      // inode of ws_path's dentry
	u32 ws_flags;	      // lookup flags
	u32 ws_state;	      // WS_ bits
	u32 ws_mount_seq;     // mount_seqlock sampled at the start
	u32 ws_rename_seq;    // rename_lock sampled at the start
	int ws_last_type;     // LAST_NORM, LAST_ROOT, LAST_DOT, LAST_DOTDOT
	u32 ws_depth;	      // links being followed
	int ws_total_links;   // links and automounts, counted on from the outer walk
	walk_link* ws_stack;  // ws_inline_stack until a third nested link
	walk_link ws_inline_stack[WALK_INLINE_LINKS];
	path_name* ws_name;
	walk_state* ws_outer; // the walk this task was in before this one
	int ws_dfd;	      // AT_FDCWD, a descriptor, or -1 with a preset root
	u32 ws_dir_owner;     // owner of the directory holding the last component
	u16 ws_dir_mode;      // its mode; 0 when the name had no component
};

// Hash and length of the component at the start of name (up to '/' or
// NUL), salted with the parent dentry.
[[nodiscard]] u64 hash_component(const void* salt, const char* name);

// Sets a walk up over name (root, when given, is the preset root) and
// makes it the task's walk in progress; walk_exit gives the task its outer
// walk back, with the links this one followed added to its count.
void walk_init(walk_state* ws, int dfd, path_name* name, const path* root);
void walk_exit(walk_state* ws);

// The pieces the open by name reuses.
[[nodiscard]] const char* walk_start(walk_state* ws, u32 flags);
[[nodiscard]] int walk_components(const char* name, walk_state* ws);
[[nodiscard]] const char* walk_one_component(walk_state* ws, u32 step_flags);
[[nodiscard]] const char* walk_step_into(walk_state* ws, u32 step_flags, dentry* d);
[[nodiscard]] dentry* lookup_cached_child(walk_state* ws);
[[nodiscard]] dentry* lookup_child_slow(const hashed_name* name, dentry* dir, u32 flags);
void walk_pop_link(walk_state* ws);
[[nodiscard]] int walk_complete(walk_state* ws);
void walk_terminate(walk_state* ws);
// The lock-free first pass (namei_lockfree.cpp): 0 with a counted result,
// or ECHILD when the walk has to be made in reference mode.
[[nodiscard]] int walk_lookup_lockfree(int dfd, path_name* name, u32 flags, path* result, const path* root);
[[nodiscard]] int walk_parent_lockfree(int dfd, path_name* name, u32 flags, path* parent, hashed_name* last,
				       int* last_type, const path* root);
// A whole walk of ws's name to a counted path.
[[nodiscard]] int walk_path_lookup(walk_state* ws, u32 flags, path* result);
// Whether the name had a '/' after its last normal component.
[[nodiscard]] inline bool walk_trailing_slash(const walk_state* ws)
{
	return ws->ws_last_type == LAST_NORM && ws->ws_last.chars[ws->ws_last.length] != '\0';
}

// Resolves name and runs body on the path (counted for the call), once more
// with every cached entry revalidated when the first run met a stale
// handle. The caller keeps the name.
template <typename Body>
[[nodiscard]] int on_walked_name(int dfd, path_name* name, u32 lookup, Body body)
{
	int err;
	for (u32 reval = 0;; reval = LK_REVAL) {
		path p;
		err = walk_lookup_name(dfd, name, lookup | reval, &p, nullptr);
		if (!err) {
			err = body(&p);
			path_put(&p);
		}
		if (err != -ESTALE || reval)
			return err;
	}
}

// Copies a user name, resolves it and runs body on the path.
template <typename Body>
[[nodiscard]] long on_user_path(int dfd, const char* uname, u32 lookup, Body body)
{
	path_name* name = name_copy_from_user(uname, lookup & LK_EMPTY);
	if (IS_ERR(name))
		return PTR_ERR(name);
	int err = on_walked_name(dfd, name, lookup, body);
	putname(name);
	return err;
}

// Checks of the walk (namei_permission.cpp).
// The mount's root is its file system's root, or d lies below it.
[[nodiscard]] bool walk_path_connected(const mount_view* m, const dentry* d);
[[nodiscard]] int walk_may_follow_link(walk_state* ws, inode* link);
[[nodiscard]] int sticky_create_check(mount_idmap* idmap, walk_state* ws, inode* ino);

[[nodiscard]] inline mount_idmap* mount_idmap_of(const mount_view* v) { return v->mv_idmap; }

} // namespace tarvo
