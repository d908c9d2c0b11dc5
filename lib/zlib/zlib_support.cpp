// What the installed zlib archive asks of its surroundings in the image:
// its default allocators (never used, the adapter always passes its own)
// and the stack-protector failure of its user-space build.
#ifdef TARVO_KERNEL
#include <tarvo/panic.h>

extern "C" {

void* zcalloc(void*, unsigned, unsigned) { return nullptr; }
void zcfree(void*, void*) {}

[[noreturn]] void __stack_chk_fail() { ::tarvo::panic("zlib: stack smashing detected"); }

} // extern "C"
#endif
