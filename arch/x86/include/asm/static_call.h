// Static calls: a call through a named trampoline whose jump is rewritten
// when the target changes, so callers pay a direct call and a direct jump
// instead of an indirect call through a pointer.
//
//   DEFINE_STATIC_CALL(name, func);	// in one file
//   DECLARE_STATIC_CALL(name, func);	// where it is called
//   static_call(name)(args...);
//   static_call_update(name, other_func);
//
// A trampoline is an 8-byte slot in the kernel text: a JMP32 to the target
// (or, for a null target, a return), then the signature 0f b9 cc.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct static_call_key {
	void* func;
};

constexpr u8 STATIC_CALL_SIGNATURE[3] = { 0x0f, 0xb9, 0xcc };
constexpr size_t STATIC_CALL_TRAMP_SIZE = 8;

// The kinds of site, 2 * tail + (no target).
enum static_call_kind : u8 { SC_CALL = 0, SC_NOP = 1, SC_JMP = 2, SC_RET = 3 };

inline static_call_kind static_call_kind_of(bool tail, const void* func)
{
	return static_cast<static_call_kind>(2 * tail + !func);
}

// The bytes a site gets for a kind and target (5, or 6 for a Jcc32 site),
// and the instruction emulated while it changes (emulate_len 0: the bytes
// themselves). site holds the current bytes; func_ret is the routine that
// only returns, ret0 the one that returns 0. 0, or -EINVAL when the site
// holds something a static call never writes.
struct static_call_insn {
	u8 bytes[6];
	u8 len;
	u8 emulate[5];
	u8 emulate_len;
};
[[nodiscard]] int static_call_build(const u8* site, static_call_kind kind, const void* func, const void* func_ret,
				    const void* ret0, static_call_insn* out);
// 0 when the bytes at insn fit a site of this kind, -EINVAL otherwise.
[[nodiscard]] int static_call_check(const u8* insn, bool tail, bool is_trampoline);

void arch_static_call_transform(void* site, void* tramp, void* func, bool tail);
void static_call_update_early(void* tramp, void* func);
void static_call_set(static_call_key* key, void* tramp, void* func);

extern "C" long __static_call_return0();
extern "C" void __static_call_return();

} // namespace tarvo

#define STATIC_CALL_KEY(name) __SCK__##name
#define STATIC_CALL_TRAMP(name) __SCT__##name
#define STATIC_CALL_STR_(x) #x
#define STATIC_CALL_STR(x) STATIC_CALL_STR_(x)

// The trampoline starts as a jump to func; ".text.static_call" lands in the
// kernel's text section. The asm sits in a function that is never called
// so that it can name func as an operand.
#define STATIC_CALL_TRAMP_ASM(name, func)                                              \
	static __attribute__((used)) void __sct_define_##name()                                \
	{                                                                              \
		asm(".pushsection .text.static_call, \"ax\"\n"                          \
		    ".balign 8\n"                                                       \
		    ".globl " STATIC_CALL_STR(STATIC_CALL_TRAMP(name)) "\n"             \
		    ".type " STATIC_CALL_STR(STATIC_CALL_TRAMP(name)) ", @function\n"   \
		    STATIC_CALL_STR(STATIC_CALL_TRAMP(name)) ":\n"                      \
		    ".byte 0xe9\n"                                                      \
		    ".long %c0 - (. + 4)\n"                                             \
		    ".byte 0x0f, 0xb9, 0xcc\n"                                          \
		    ".size " STATIC_CALL_STR(STATIC_CALL_TRAMP(name)) ", 8\n"           \
		    ".popsection\n" : : "i"(func));                                     \
	}

#define DECLARE_STATIC_CALL(name, func)                                                \
	extern ::tarvo::static_call_key STATIC_CALL_KEY(name);                         \
	extern "C" decltype(func) STATIC_CALL_TRAMP(name)

#define DEFINE_STATIC_CALL(name, func)                                                 \
	DECLARE_STATIC_CALL(name, func);                                               \
	::tarvo::static_call_key STATIC_CALL_KEY(name) = { reinterpret_cast<void*>(func) }; \
	STATIC_CALL_TRAMP_ASM(name, func)

#define static_call(name) (STATIC_CALL_TRAMP(name))

#define static_call_update(name, f)                                                    \
	do {                                                                           \
		/* f must have the call's type (or be null). */                        \
		decltype(&STATIC_CALL_TRAMP(name)) sc_func_ = (f);                     \
		::tarvo::static_call_set(&STATIC_CALL_KEY(name),                     \
					 reinterpret_cast<void*>(&STATIC_CALL_TRAMP(name)), \
					 reinterpret_cast<void*>(sc_func_));               \
	} while (0)
