// Retargeting static calls: the trampoline's jump (and any inline call
// site) is rewritten in place, live under the INT3 protocol once other
// CPUs may be running it.
#include <asm/alternative.h>
#include <asm/static_call.h>
#include <asm/text_patch.h>
#include <tarvo/compiler.h>
#include <tarvo/mutex.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/start.h>
#include <tarvo/string.h>

// The shared targets: one returns 0, the other only returns.
asm(".pushsection .text, \"ax\"\n"
    ".globl __static_call_return0\n"
    ".type __static_call_return0, @function\n"
    "__static_call_return0:\n"
    "	xorl %eax, %eax\n"
    "	ret\n"
    ".size __static_call_return0, . - __static_call_return0\n"
    ".globl __static_call_return\n"
    ".type __static_call_return, @function\n"
    "__static_call_return:\n"
    "	ret\n"
    ".size __static_call_return, . - __static_call_return\n"
    ".popsection\n");

namespace tarvo {

static void validate(const u8* insn, bool tail, bool is_trampoline)
{
	if (!static_call_check(insn, tail, is_trampoline))
		return;
	if (is_trampoline && memcmp(insn + CALL_INSN_SIZE, STATIC_CALL_SIGNATURE, sizeof(STATIC_CALL_SIGNATURE))) {
		pr_err("trampoline signature fail");
		panic("static call: bad trampoline at %px\n", insn);
	}
	pr_err("unexpected static_call insn opcode 0x%x at %pS\n", insn[0], insn);
	panic("static call: unexpected instruction at %px\n", insn);
}

static void rewrite(u8* insn, static_call_kind kind, void* func)
{
	static_call_insn next;
	if (static_call_build(insn, kind, func, reinterpret_cast<void*>(__static_call_return),
			      reinterpret_cast<void*>(__static_call_return0), &next))
		panic("static call: no instruction for kind %d at %px\n", kind, insn);
	if (!memcmp(insn, next.bytes, next.len))
		return;
	if (system_state == SYSTEM_BOOTING) {
		text_patch_early(insn, next.bytes, next.len);
		return;
	}
	text_patch_live(insn, next.bytes, next.len, next.emulate_len ? next.emulate : nullptr);
}

void arch_static_call_transform(void* site, void* tramp, void* func, bool tail)
{
	MutexGuard guard(text_patch_mutex);
	if (tramp) {
		validate(static_cast<u8*>(tramp), true, true);
		rewrite(static_cast<u8*>(tramp), func ? SC_JMP : SC_RET, func);
	}
	if (site) {
		validate(static_cast<u8*>(site), tail, false);
		rewrite(static_cast<u8*>(site), static_call_kind_of(tail, func), func);
	}
}

void static_call_update_early(void* tramp, void* func)
{
	if (system_state != SYSTEM_BOOTING)
		panic("static call: early update after start-up\n");
	static_call_insn next;
	if (static_call_build(static_cast<u8*>(tramp), SC_JMP, func, nullptr, nullptr, &next))
		panic("static call: cannot build a jump at %px\n", tramp);
	memcpy(tramp, next.bytes, next.len);
	serialize_core();
}

void static_call_set(static_call_key* key, void* tramp, void* func)
{
	WRITE_ONCE(key->func, func);
	arch_static_call_transform(nullptr, tramp, func, true);
}

} // namespace tarvo
