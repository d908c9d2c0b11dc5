// Text utilities: human-readable sizes, escaping and unescaping, quoting,
// keyword matching, trimming, generated name arrays and the bounds-check
// reports of the string functions.
#pragma once

#include <tarvo/compiler.h>
#include <tarvo/gfp_types.h>

namespace tarvo {

struct device;
struct file;
struct task_struct;

// string_get_size units.
constexpr unsigned int STRING_UNITS_10 = 0;
constexpr unsigned int STRING_UNITS_2 = 1;
constexpr unsigned int STRING_UNITS_NO_SPACE = 1U << 30;
constexpr unsigned int STRING_UNITS_NO_BYTES = 1U << 31;

void string_get_size(u64 size, u64 blk_size, unsigned int units, char* buf, int len);

constexpr unsigned int UNESCAPE_SPACE = 0x01;
constexpr unsigned int UNESCAPE_OCTAL = 0x02;
constexpr unsigned int UNESCAPE_HEX = 0x04;
constexpr unsigned int UNESCAPE_SPECIAL = 0x08;
constexpr unsigned int UNESCAPE_ANY = 0x0f;

// Size 0 means unlimited. Returns the characters written, NUL excluded.
int string_unescape(const char* src, char* dst, size_t size, unsigned int flags);

constexpr unsigned int ESCAPE_SPACE = 0x01;
constexpr unsigned int ESCAPE_SPECIAL = 0x02;
constexpr unsigned int ESCAPE_NULL = 0x04;
constexpr unsigned int ESCAPE_OCTAL = 0x08;
constexpr unsigned int ESCAPE_ANY = ESCAPE_SPACE | ESCAPE_SPECIAL | ESCAPE_NULL | ESCAPE_OCTAL;
constexpr unsigned int ESCAPE_NP = 0x10;
constexpr unsigned int ESCAPE_ANY_NP = ESCAPE_ANY | ESCAPE_NP;
constexpr unsigned int ESCAPE_HEX = 0x20;
constexpr unsigned int ESCAPE_NA = 0x40;
constexpr unsigned int ESCAPE_NAP = 0x80;
constexpr unsigned int ESCAPE_APPEND = 0x100;

// Writes at most osz bytes, no terminator; returns the full output length.
int string_escape_mem(const void* src, size_t isz, char* dst, size_t osz, unsigned int flags, const char* only);

[[nodiscard]] char* kstrdup_quotable(const char* src, gfp_t gfp);
[[nodiscard]] char* kstrdup_quotable_cmdline(task_struct* task, gfp_t gfp);
// "<unknown>" without a file, "<no_memory>" or "<too_long>" when the path
// cannot be had.
[[nodiscard]] char* kstrdup_quotable_file(file* f, gfp_t gfp);

char* strreplace(char* str, char old, char replacement);
[[nodiscard]] char* kstrdup_and_replace(const char* src, char old, char replacement, gfp_t gfp);

bool sysfs_streq(const char* s1, const char* s2);
int __sysfs_match_string(const char* const* array, size_t n, const char* str);
int match_string(const char* const* array, size_t n, const char* string);

char* skip_spaces(const char* str);
char* strim(char* s);

void memcpy_and_pad(void* dest, size_t dest_len, const void* src, size_t count, int pad);

void kfree_strarray(char** array, size_t n);
[[nodiscard]] char** kasprintf_strarray(gfp_t gfp, const char* prefix, size_t n);
// The same array owned by the device; an error pointer (-ENOMEM) on failure.
[[nodiscard]] char** devm_kasprintf_strarray(device* dev, const char* prefix, size_t n);

// Bounds-check reports: bit 0 of reason is the direction (1 write), bits
// 1-7 the function index.
void __fortify_report(u8 reason, size_t avail, size_t size);
[[noreturn]] void __fortify_panic(u8 reason, size_t avail, size_t size);
void __read_overflow2_field(size_t avail, size_t wanted);
void __write_overflow_field(size_t avail, size_t wanted);

// The task's argument area comes from <tarvo/seams/mm.h>.

} // namespace tarvo
