// Path names from dentries and paths: the text is built backwards from the
// end of the caller's buffer, one name at a time, walking up the tree.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct dentry;
struct path;

// The part of a caller's buffer still free in front of the text built so
// far.
struct path_text_buffer {
	char* pb_pos; // the first byte of the text
	int pb_left;  // bytes free in front of it; -1 after an overflow
};

[[nodiscard]] inline path_text_buffer pb_at_end(char* buf, int buflen) { return {buf + buflen, buflen}; }

// Each reports false when the bytes did not fit (the buffer is then marked
// overflowed) or could not be read.
bool pb_prepend_char(path_text_buffer* b, char c);
bool pb_prepend(path_text_buffer* b, const char* bytes, int n);
// "/" and the name; the name's pointer and length are read once.
bool pb_prepend_name(path_text_buffer* b, const char* const* name_ptr, const u32* name_len);
// The text, or an error pointer (ENAMETOOLONG) after an overflow.
[[nodiscard]] char* pb_extract(const path_text_buffer* b);

// The path as seen from the caller's root.
[[nodiscard]] char* d_path(const path* p, char* buf, int buflen);
// The path as seen from root: null when not reachable from it.
[[nodiscard]] char* path_name_under_root(const path* p, const path* root, char* buf, int buflen);
// A dentry's path inside its own file system; the marked form ends an
// unlinked one with "//deleted".
[[nodiscard]] char* dentry_path_raw(const dentry* d, char* buf, int buflen);
[[nodiscard]] char* dentry_path_marked(const dentry* d, char* buf, int buflen);
// The working directory's text as getcwd returns it, built in page
// (PATH_NAME_MAX bytes): its length with the NUL (*text set), or ENOENT
// for a removed directory, ENAMETOOLONG. A directory outside the caller's
// root reads "(unreachable)" and its path from the top of its tree.
[[nodiscard]] long getcwd_text(char* page, char** text);
// A formatted name for a dname operation (at most 64 bytes with its NUL).
[[nodiscard]] char* dynamic_dname(char* buf, int buflen, const char* fmt, ...)
	__attribute__((format(printf, 3, 4)));
// "/" + the dentry's name + " (deleted)": the dname of pseudo files.
[[nodiscard]] char* simple_dentry_name(const dentry* d, char* buf, int buflen);

} // namespace tarvo
