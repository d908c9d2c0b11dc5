// Start-up code patching: a default instruction sequence at a site is
// replaced by a processor-specific one once the CPU's features are known.
// The toolchain builds the table of sites (".altinstructions") from the
// ALTERNATIVE macro below; the replacements live in
// ".altinstr_replacement" and are only ever copied, never run in place.
#pragma once

#ifndef __ASSEMBLER__
#include <tarvo/types.h>
#endif

// Record flags.
#define ALT_FLAG_NOT		0x01	/* patch when the feature is absent */
#define ALT_FLAG_DIRECT_CALL	0x02	/* replace an indirect call by a direct one */

#define ALT_STR_(x) #x
#define ALT_STR(x) ALT_STR_(x)

// One record, 14 bytes; offsets are relative to the field that holds them.
// The site is padded with 0x90 to the replacement's length, so the site is
// never shorter than what is copied over it.
#define ALTINSTR_ENTRY(feature, flags)					\
	" .pushsection .altinstructions,\"a\"\n"			\
	" .long 661b - .\n"						\
	" .long 6641f - .\n"						\
	" .word " feature "\n"				\
	" .word " ALT_STR(flags) "\n"				\
	" .byte 663b - 661b\n"						\
	" .byte 6642f - 6641f\n"					\
	" .popsection\n"

#define ALTERNATIVE_FLAGS(oldinstr, newinstr, feature, flags)		\
	"661:\n\t" oldinstr "\n662:\n"					\
	" .skip -(((6642f - 6641f) - (662b - 661b)) > 0) * "		\
	"((6642f - 6641f) - (662b - 661b)), 0x90\n"			\
	"663:\n"							\
	ALTINSTR_ENTRY(feature, flags)					\
	" .pushsection .altinstr_replacement,\"ax\"\n"			\
	"6641:\n\t" newinstr "\n6642:\n"				\
	" .popsection\n"

// Site runs oldinstr, or newinstr when the CPU has the feature. The
// feature is an asm operand: pass ALT_FEATURE and an input
// [alt_feature] "i"(X86_FEATURE_...).
#define ALT_FEATURE "%c[alt_feature]"
#define ALTERNATIVE(oldinstr, newinstr, feature)			\
	ALTERNATIVE_FLAGS(oldinstr, newinstr, feature, 0)

// A LOCK prefix that a kernel running on one CPU turns into a harmless DS
// prefix: the site is recorded in ".smp_locks".
#define LOCK_PREFIX_HERE						\
	".pushsection .smp_locks,\"a\"\n"				\
	".balign 4\n"							\
	".long 671f - .\n"						\
	".popsection\n"						\
	"671:"
#define LOCK_PREFIX LOCK_PREFIX_HERE "\n\tlock "

#ifndef __ASSEMBLER__
namespace tarvo {

struct [[gnu::packed]] alt_record {
	s32 instr_offset;
	s32 repl_offset;
	u16 feature;
	u16 flags;
	u8 site_len;
	u8 repl_len;
};
static_assert(sizeof(alt_record) == 14);

inline u8* alt_site(const alt_record* a)
{
	return reinterpret_cast<u8*>(reinterpret_cast<intptr_t>(&a->instr_offset) + a->instr_offset);
}

inline u8* alt_repl(const alt_record* a)
{
	return reinterpret_cast<u8*>(reinterpret_cast<intptr_t>(&a->repl_offset) + a->repl_offset);
}

constexpr unsigned int ALT_MAX_FEATURE = 768;
constexpr size_t ALT_INSN_MAX = 15;
constexpr unsigned int ALT_MAX_SITE = 254;

// What the patching logic needs from its surroundings, so that it can also
// run over a plain buffer.
struct alt_patch_ops {
	bool (*feature_present)(unsigned int feature);
	void (*write)(u8* addr, const u8* bytes, size_t len);
	void* bug_func;	// called by a direct-call site whose pointer is null
	void* nop_func;	// a direct-call site to this becomes NOPs
};

// Length and shape of one decoded instruction (64-bit mode).
struct alt_insn {
	u8 length;
	u8 opcode;	// last opcode byte
	bool two_byte;	// opcode follows 0x0F
	u8 first_prefix;	// 0 when none
	u8 rex;
	u8 imm_offset, imm_size;	// immediate, 0 size when none
	u8 disp_offset;	// RIP-relative displacement, 0 when none
};

// Decodes at most min(len, 15) bytes; false when the bytes are not an
// instruction this decoder knows.
[[nodiscard]] bool alt_insn_decode(const u8* buf, size_t len, alt_insn* insn);

void nop_fill(u8* buf, size_t len);
void nop_optimize(u8* buf, size_t len);
[[nodiscard]] int alt_relocate(u8* buf, size_t len, const u8* site, const u8* repl, size_t repl_len);
// 0, or -EINVAL for malformed patch data (the kernel stops on it).
[[nodiscard]] int alt_apply_table(alt_record* start, alt_record* end, const alt_patch_ops* ops);

// Indirect-branch thunks: 16 slots of ALT_THUNK_SLOT bytes, slot n for
// register n (0 = rax ... 15 = r15). A site is a CALL, JMP32 or Jcc32 to
// one of them.
constexpr unsigned long ALT_THUNK_SLOT = 32;
constexpr size_t ALT_THUNK_SITE_MAX = 16;
// The direct form of the thunk site at insn (whose address is addr) in
// out: its length, 0 when the site is left as it is, -EINVAL for a
// thunk through the stack pointer.
[[nodiscard]] int alt_thunk_build(const u8* insn, unsigned long addr, unsigned long thunk_base, bool fence, u8* out);
// Rewrites a table of self-relative s32 entries, each locating a thunk
// site; nothing when the thunks are kept (the mitigation wants them).
[[nodiscard]] int alt_apply_thunk_table(s32* start, s32* end, unsigned long thunk_base, bool thunks_kept, bool fence,
					const alt_patch_ops* ops);

// LOCK-prefix sites: a table of s32 entries, each relative to itself,
// locating a LOCK prefix byte.
constexpr u8 LOCK_PREFIX_BYTE = 0xf0, DS_PREFIX_BYTE = 0x3e;
inline u8* lock_site(s32* entry) { return reinterpret_cast<u8*>(entry) + *entry; }

struct module;
// While only one CPU runs, the LOCK prefixes of registered text are DS
// prefixes; the first second CPU turns them back.
void smp_alt_module_add(module* mod, const char* name, s32* locks, s32* locks_end, u8* text, u8* text_end);
void smp_alt_module_del(module* mod);
void smp_alt_enable();
[[nodiscard]] int smp_alt_text_reserved(const void* start, const void* end);
extern bool smp_alt_uniproc;
void smp_alt_startup();
extern "C" s32 __smp_locks[], __smp_locks_end[];

// Kernel side.
void alt_apply_all(alt_record* start, alt_record* end);
void text_patch_early(u8* addr, const u8* bytes, size_t len);
void alt_startup_patch();

extern "C" alt_record __alt_instructions[], __alt_instructions_end[];
extern bool alternatives_patched;

} // namespace tarvo
#endif
