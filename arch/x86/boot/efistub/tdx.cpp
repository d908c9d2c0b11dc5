// TDX guest support of the boot image: page acceptance and the port I/O of
// the boot console, both through the TDX module.
#include "tdx.h"

#include "../compressed/console.h"
#include "../compressed/early_serial.h"

namespace tarvo::efi {

namespace {

constexpr u64 VMCALL_EXPOSED_REGS = 0xffcc;
constexpr u64 EXIT_REASON_IO_INSTRUCTION = 30;

u64 tdx_io(u16 port, u64 size, bool out, u64 value, bool* ok)
{
	tdx_module_args args = {};
	args.r10 = 0;
	args.r11 = EXIT_REASON_IO_INSTRUCTION;
	args.r12 = size;
	args.r13 = out;
	args.r14 = port;
	args.r15 = value;
	*ok = tdx_hypercall(&args) == 0;
	return args.r11;
}

u8 tdx_inb(u16 port)
{
	bool ok;
	u64 v = tdx_io(port, 1, false, 0, &ok);
	return ok ? static_cast<u8>(v) : 0xff;
}

void tdx_outb(u8 value, u16 port)
{
	bool ok;
	tdx_io(port, 1, true, value, &ok);
}

void tdx_outw(u16 value, u16 port)
{
	bool ok;
	tdx_io(port, 2, true, value, &ok);
}

// One page of 1 GiB, 2 MiB or 4 KiB (level 2, 1, 0) at start, if the module takes it.
bool try_accept(u64 start, u64 end, int level)
{
	const u64 size = 4096ULL << (9 * level);
	if ((start & (size - 1)) || end - start < size)
		return false;
	tdx_module_args args = {};
	args.rcx = start | static_cast<u64>(level);
	return tdcall(TDG_MEM_PAGE_ACCEPT, &args) == 0;
}

} // namespace

bool is_tdx_guest() { return cpu_is_tdx_guest(); }

bool tdx_accept_range(u64 start, u64 end)
{
	while (start < end) {
		int level = 2;
		while (level >= 0 && !try_accept(start, end, level))
			level--;
		if (level < 0)
			return false;
		start += 4096ULL << (9 * level);
	}
	return true;
}

u64 tdx_hypercall(tdx_module_args* args)
{
	args->rcx = VMCALL_EXPOSED_REGS;
	if (tdcall(TDG_VP_VMCALL, args))
		boot::halt_with_error("TDVMCALL failed. TDX module bug?");
	return args->r10;
}

void detect_tdx_guest()
{
	if (!is_tdx_guest())
		return;
	boot::pio_ops.inb = tdx_inb;
	boot::pio_ops.outb = tdx_outb;
	boot::pio_ops.outw = tdx_outw;
}

} // namespace tarvo::efi
