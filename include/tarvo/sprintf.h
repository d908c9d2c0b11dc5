// The formatter: every message, sysfs value and /proc line passes through it.
//
// printf grammar without floating point, %n or positional arguments, with
// the %p extensions for kernel objects. Nothing here allocates (except the
// kasprintf family) or takes a lock of its own; any context may call it.
// Every result is the length of the complete text, NUL excluded.
#pragma once

#include <tarvo/compiler.h>
#include <tarvo/gfp_types.h>

namespace tarvo {

int vsnprintf(char* buf, size_t size, const char* fmt, va_list args) __printf(3, 0);
int vscnprintf(char* buf, size_t size, const char* fmt, va_list args) __printf(3, 0);
int snprintf(char* buf, size_t size, const char* fmt, ...) __printf(3, 4);
int scnprintf(char* buf, size_t size, const char* fmt, ...) __printf(3, 4);
int vsprintf(char* buf, const char* fmt, va_list args) __printf(2, 0);
int sprintf(char* buf, const char* fmt, ...) __printf(2, 3);

// Binary capture: vbin_printf stores the arguments (sizes in 32-bit words),
// bstr_printf renders them later with the same format.
int vbin_printf(u32* bin_buf, size_t size, const char* fmt, va_list args);
int bprintf(u32* bin_buf, size_t size, const char* fmt, ...);
int bstr_printf(char* buf, size_t size, const char* fmt, const u32* bin_buf);

// Decimal value right-aligned to width, no NUL; 0 when it does not fit.
int decimal_to_text_width(char* buf, int size, unsigned long long value, unsigned int width);

// The keyed hash plain %p prints; -EBUSY until the key is ready.
[[nodiscard]] int pointer_hash_value(const void* ptr, unsigned long* hashval_out);

// Allocated results (released with kfree; kvasprintf_const's with kfree_const).
char* kvasprintf(gfp_t gfp, const char* fmt, va_list args) __printf(2, 0);
char* kasprintf(gfp_t gfp, const char* fmt, ...) __printf(2, 3);
const char* kvasprintf_const(gfp_t gfp, const char* fmt, va_list args) __printf(2, 0);

int vsscanf(const char* buf, const char* fmt, va_list args);
int sscanf(const char* buf, const char* fmt, ...);

// The nested format of %pV.
struct va_format {
	const char* fmt;
	va_list* va;
};

// Pointer printing policy (set once at boot; kptr_restrict is a setting).
extern bool no_hash_pointers;
extern int debug_boot_weak_hash;
extern int kptr_restrict;

// Fills the pointer-hash key; run once the random generator is ready.
void fill_pointer_hash_key();

} // namespace tarvo
