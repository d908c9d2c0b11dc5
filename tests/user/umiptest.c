/* The descriptor-table and machine-status instructions from user mode,
 * run as the first program on a processor that refuses them to user code:
 * each gets the kernel's fixed result and the program goes on after it; a
 * store to an unmapped address becomes SIGSEGV for that address. One line
 * per failed check, then "umiptest: all passed" when none failed; the exit
 * status counts the failures. */
#define TEST_NAME "umiptest"
#define _GNU_SOURCE
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>

#include "check.h"

struct __attribute__((packed)) table_reg {
	uint16_t limit;
	uint64_t base;
};

static sigjmp_buf back;
static siginfo_t caught;

static void on_segv(int sig, siginfo_t* info, void* ctx)
{
	(void)sig;
	(void)ctx;
	caught = *info;
	siglongjmp(back, 1);
}

int main(void)
{
	(void)raw;
	struct table_reg gdt, idt;
	memset(&gdt, 0xaa, sizeof(gdt));
	memset(&idt, 0xaa, sizeof(idt));
	asm volatile("sgdt %0" : "=m"(gdt));
	asm volatile("sidt %0" : "=m"(idt));
	check("sgdt limit", gdt.limit, 0);
	check("sgdt base", (long)gdt.base, (long)0xfffffffffffe0000UL);
	check("sidt limit", idt.limit, 0);
	check("sidt base", (long)idt.base, (long)0xffffffffffff0000UL);

	unsigned long reg = 0x1111111122222222UL;
	asm volatile("smsw %k0" : "+r"(reg));
	check("smsw into a 32-bit register", (long)(reg & 0xffffffff), 0x80050033L);
	union {
		uint32_t word;
		uint16_t half;
	} mem = {0xaaaaaaaa};
	asm volatile("smsw %0" : "=m"(mem.half));
	check("smsw into memory stores two bytes", mem.word, 0xaaaa0033L);
	reg = ~0UL;
	asm volatile("str %k0" : "+r"(reg));
	check("str", (long)(reg & 0xffffffff), 0x40);
	reg = ~0UL;
	asm volatile("sldt %k0" : "+r"(reg));
	check("sldt", (long)(reg & 0xffffffff), 0);
	/* Indexed and displaced operands land where the program meant. */
	struct table_reg pair[2];
	memset(pair, 0, sizeof(pair));
	unsigned long one = 1;
	asm volatile("sidt 0(%0,%1,8)" : : "r"((char*)pair + 2), "r"(one) : "memory");
	check("sidt through base, index and displacement", (long)((struct table_reg*)((char*)pair + 10))->base,
	      (long)0xffffffffffff0000UL);

	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = on_segv;
	sa.sa_flags = SA_SIGINFO;
	sigaction(SIGSEGV, &sa, NULL);
	if (!sigsetjmp(back, 1)) {
		asm volatile("sgdt (%0)" : : "r"(0x10UL) : "memory");
		check("store to an unmapped address faults", 0, 1);
	}
	check("fault signal", caught.si_signo, SIGSEGV);
	check("fault code", caught.si_code, SEGV_MAPERR);
	check("fault address", (long)caught.si_addr, 0x10);

	if (!failures)
		printf("umiptest: all passed\n");
	return failures;
}
