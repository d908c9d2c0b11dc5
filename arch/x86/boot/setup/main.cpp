// The real-mode setup's main sequence: fill the boot-parameter page from
// the BIOS, check the processor, and enter the protected-mode part.
#include "boot.h"

#include "../compressed/cmdline.h"
#include "../compressed/early_serial.h"

extern "C" char hdr[];
extern "C" tarvo::u8 loadflags;
extern "C" tarvo::u16 heap_end_ptr;

namespace tarvo::setup {

boot_params params;
char* heap_end;
char* heap_ptr;

namespace {

constexpr u16 OLD_CL_MAGIC = 0xa33f;
constexpr u16 OLD_CL_MAGIC_ADDR = 0x20;
constexpr u16 OLD_CL_OFFSET_ADDR = 0x22;
constexpr u16 OLD_CL_BASE_SEG = 0x9000;
constexpr unsigned STACK_SIZE = 1024;

void copy_boot_params()
{
	__builtin_memcpy(&params.hdr, hdr, sizeof(params.hdr));

	// The old command-line protocol: a magic word and an offset in the first sector.
	set_fs(ds());
	if (!params.hdr.cmd_line_ptr && rdfs16(OLD_CL_MAGIC_ADDR) == OLD_CL_MAGIC) {
		u16 offset = rdfs16(OLD_CL_OFFSET_ADDR);
		u16 seg = offset < params.hdr.setup_move_size ? ds() : OLD_CL_BASE_SEG;
		params.hdr.cmd_line_ptr = (u32(seg) << 4) + offset;
	}
}

void init_heap()
{
	heap_ptr = _end;
	if (loadflags & CAN_USE_HEAP) {
		char* stack_end;
		asm("leal %n1(%%esp), %0" : "=r"(stack_end) : "i"(STACK_SIZE));
		heap_end = reinterpret_cast<char*>(heap_end_ptr + 0x200);
		if (heap_end > stack_end)
			heap_end = stack_end;
	} else {
		heap_end = heap_ptr;
		puts("WARNING: Ancient bootloader, some functionality may be limited!\n");
	}
}

// The BIOS may tune itself for the mode the system will run in.
void set_bios_mode()
{
	biosregs ireg;
	initregs(&ireg);
	ireg.ax = 0xec00;
	ireg.bx = 2; // long mode
	intcall(0x15, &ireg, nullptr);
}

void keyboard_init()
{
	biosregs ireg, oreg;
	initregs(&ireg);
	ireg.ah = 0x02; // shift flags
	intcall(0x16, &ireg, &oreg);
	params.kbd_status = oreg.al;

	ireg.ax = 0x0305; // fastest repeat, shortest delay
	intcall(0x16, &ireg, nullptr);
}

// SpeedStep information for processors that may have it.
void query_ist(int cpu_level)
{
	if (cpu_level < 6)
		return;
	biosregs ireg, oreg;
	initregs(&ireg);
	ireg.ax = 0xe980;
	ireg.edx = 0x47534943; // "GSIC"
	intcall(0x15, &ireg, &oreg);
	params.ist_info.signature = oreg.eax;
	params.ist_info.command = oreg.ebx;
	params.ist_info.event = oreg.ecx;
	params.ist_info.perf_level = oreg.edx;
}

void early_serial()
{
	if (cmdline_in_low_memory())
		boot::serial_console_setup();
}

} // namespace

void* heap_alloc(unsigned n)
{
	char* p = reinterpret_cast<char*>((reinterpret_cast<u32>(heap_ptr) + 1) & ~1u);
	if (unsigned(heap_end - p) <= n)
		return nullptr;
	heap_ptr = p + n;
	return p;
}

bool cmdline_in_low_memory()
{
	return params.hdr.cmd_line_ptr < 0x100000;
}

void initregs(biosregs* reg)
{
	__builtin_memset(reg, 0, sizeof(*reg));
	reg->eflags |= X86_EFLAGS_CF;
	reg->ds = ds();
	reg->es = ds();
	reg->fs = fs();
	u16 gs;
	asm volatile("movw %%gs, %0" : "=rm"(gs));
	reg->gs = gs;
}


} // namespace tarvo::setup

using namespace tarvo::setup;

extern "C" [[noreturn]] void setup_main()
{
	tarvo::boot::install_direct_pio();
	copy_boot_params();
	early_serial();
	if (!cmdline_in_low_memory() || tarvo::boot::find_option_word("debug"))
		puts("early console in setup code\n");

	init_heap();

	if (validate_cpu()) {
		puts("Unable to boot - please use a kernel appropriate for your CPU.\n");
		die();
	}
	set_bios_mode();
	detect_memory();
	keyboard_init();
	query_ist(cpu_level_found);
	set_video();
	go_to_protected_mode();
}

extern "C" void setup_puts(const char* s)
{
	puts(s);
}
