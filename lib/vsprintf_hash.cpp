// Plain %p prints a keyed hash of the address, never the address itself,
// unless the system was booted to show raw addresses.
#include <tarvo/atomic.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fmt_services.h>
#include <tarvo/siphash.h>

#include "vsprintf.h"

namespace tarvo {

bool no_hash_pointers;
int debug_boot_weak_hash;

namespace {

// Written once; the ready flag is published after the key (release) and
// read before it (acquire).
siphash_key_t pointer_hash_key;
bool pointer_hash_key_ready;

constexpr u64 GOLDEN_RATIO_64 = 0x61c8864680b583ebULL;

} // namespace

void fill_pointer_hash_key()
{
	get_random_bytes(&pointer_hash_key, sizeof(pointer_hash_key));
	smp_store_release(&pointer_hash_key_ready, true);
}

int pointer_hash_value(const void* ptr, unsigned long* hashval_out)
{
	if (!smp_load_acquire(&pointer_hash_key_ready))
		return -EBUSY;
	*hashval_out = static_cast<u32>(siphash_1u64(reinterpret_cast<unsigned long>(ptr), &pointer_hash_key));
	return 0;
}

char* emit_hashed_pointer(char* buf, char* end, const void* ptr, format_spec spec)
{
	if (READ_ONCE(no_hash_pointers) || IS_ERR_OR_NULL(ptr))
		return emit_raw_pointer(buf, end, ptr, spec);

	unsigned long hashval;
	if (READ_ONCE(debug_boot_weak_hash)) {
		hashval = static_cast<u32>((reinterpret_cast<u64>(ptr) * GOLDEN_RATIO_64) >> 32);
	} else if (pointer_hash_value(ptr, &hashval)) {
		if (spec.field_width == -1)
			spec.field_width = 2 * sizeof(ptr);
		return emit_error_marker(buf, end, "(____ptrval____)", spec);
	}
	return emit_raw_pointer(buf, end, reinterpret_cast<const void*>(hashval), spec);
}

} // namespace tarvo
