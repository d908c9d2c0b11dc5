// Sysfs through the file layer for in-kernel tests: mounting it on /sys,
// reading and writing attribute files, reading links.
#pragma once

#include <tarvo/types.h>

namespace tarvo {
struct file;
struct mount_view;
}

// Closes and runs the deferred final release at once, so that release
// routines have run when the test looks.
void close_now(tarvo::file* f);
bool mount_sysfs_on_sys();
// The whole text of a file (up to len - 1 bytes), or the error.
tarvo::ssize_t read_text(const char* name, char* buf, size_t len);
// The same for a name below the root of an internal mount.
tarvo::ssize_t read_text_in(tarvo::mount_view* m, const char* name, char* buf, size_t len);
tarvo::ssize_t write_text(const char* name, const char* text);
// Whether the link reads as want (the relative text).
bool link_reads(const char* name, const char* want);
