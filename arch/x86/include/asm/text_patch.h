// Writing kernel text at run time, and changing instructions that other
// CPUs may be running at that moment. A live change goes in three steps:
// an INT3 on the first byte, then the tail, then the new first byte, with
// every CPU serialized between the steps; a CPU that meets the INT3
// meanwhile has the new instruction emulated by the breakpoint handler.
#pragma once

#include <tarvo/mutex.h>
#include <tarvo/types.h>

namespace tarvo {

struct pt_regs;

constexpr u8 INT3_OPCODE = 0xcc;
constexpr u8 RET_OPCODE = 0xc3;
constexpr u8 CALL_OPCODE = 0xe8;
constexpr u8 JMP32_OPCODE = 0xe9;
constexpr u8 JMP8_OPCODE = 0xeb;
constexpr u8 JCC8_OPCODE = 0x70;	// 0x70-0x7f; Jcc32 is 0x0f 0x80-0x8f
constexpr size_t CALL_INSN_SIZE = 5;

extern const u8 NOP2_BYTES[2];
extern const u8 NOP5_BYTES[5];

// Serializes every run-time writer of kernel text.
extern mutex text_patch_mutex;

// One instruction being changed live. A 6-byte site is a Jcc32: its
// leading 0x0f is not stored and its opcode is kept in the short form.
struct text_patch_site {
	s32 rel_addr;	// from the start of kernel text
	s32 disp;
	u8 len;
	u8 opcode;	// what the breakpoint handler emulates
	u8 bytes[5];
	u8 old;
};
static_assert(sizeof(text_patch_site) == 16);

constexpr unsigned int TEXT_PATCH_VEC_MAX = 4096 / sizeof(text_patch_site);

// Fills a site for new bytes at addr; emulate (or, when null, the bytes)
// is the instruction the handler runs meanwhile. 0, or -EINVAL when the
// bytes are not something the handler can stand in for.
[[nodiscard]] int text_patch_site_init(text_patch_site* site, unsigned long text_base, const u8* addr,
				       const u8* bytes, size_t len, const u8* emulate);

// Runs a site's instruction on a trapped frame whose INT3 was at ip
// (ip + len is the next instruction). False for an opcode it cannot run.
[[nodiscard]] bool text_patch_emulate(const text_patch_site* site, unsigned long ip, pt_regs* regs);

// Whether a condition code (the low nibble of a Jcc) holds for flags.
bool jcc_condition_holds(unsigned int cc, unsigned long flags);

// The site at ip among n sorted by address, or null.
const text_patch_site* text_patch_find(const text_patch_site* sites, unsigned int n, unsigned long text_base,
				       unsigned long ip);

// Makes this CPU refetch its instructions.
void serialize_core();

// Write through an alias of the page(s); the caller holds the mutex.
// len must not cross more than one page boundary.
void* text_patch(void* addr, const void* bytes, size_t len);
void* text_patch_kgdb(void* addr, const void* bytes, size_t len);
// Take the mutex themselves; refuse core kernel text (null).
void* text_patch_copy(void* addr, const void* src, size_t len);
void* text_patch_set(void* addr, int byte, size_t len);
// Every online CPU refetches its instructions before this returns.
void text_patch_sync();

void text_patch_live(void* addr, const void* bytes, size_t len, const void* emulate);
void text_patch_queue(void* addr, const void* bytes, size_t len, const void* emulate);
void text_patch_finish();

// Called first by the breakpoint handler: 1 when the trap was a live patch
// INT3 and the instruction has been emulated.
int text_patch_int3_handler(pt_regs* regs);
// How many instructions the breakpoint handler has run so far.
extern unsigned long text_patch_emulated;
extern unsigned long text_patch_spurious;

} // namespace tarvo
