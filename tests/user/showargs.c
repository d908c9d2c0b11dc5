/* What a new program finds on its stack: argc, the arguments, the
 * environment and the auxiliary vector, one line each, plus checks of the
 * stack pointer's alignment and of the vector's pointers. Exit status 0
 * when every check holds. */
#include <elf.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

static void say(const char* s) { (void)write(1, s, strlen(s)); }

static int failures;

static void check(int ok, const char* what)
{
	char buf[160];
	snprintf(buf, sizeof(buf), "check %s: %s\n", what, ok ? "ok" : "FAILED");
	say(buf);
	failures += !ok;
}

/* The program's own image and the linker's marks around it. */
extern const Elf64_Ehdr __ehdr_start;
extern char _start[], _end[];

static unsigned long aux(const Elf64_auxv_t* av, unsigned long type)
{
	for (; av->a_type != AT_NULL; av++)
		if (av->a_type == type)
			return av->a_un.a_val;
	return 0;
}

static int has_interpreter(void)
{
	const Elf64_Phdr* ph = (const Elf64_Phdr*)((const char*)&__ehdr_start + __ehdr_start.e_phoff);
	for (int i = 0; i < __ehdr_start.e_phnum; i++)
		if (ph[i].p_type == PT_INTERP)
			return 1;
	return 0;
}

#define PAGE 4096UL
static unsigned long page_end(unsigned long a) { return (a + PAGE - 1) & ~(PAGE - 1); }

/* The values of the vector against what the program can see of itself. */
static void check_vector_values(const Elf64_auxv_t* av)
{
	const unsigned long image = (unsigned long)&__ehdr_start;
	check(aux(av, AT_PHDR) == image + __ehdr_start.e_phoff, "AT_PHDR is the program headers");
	check(aux(av, AT_PHNUM) == __ehdr_start.e_phnum, "AT_PHNUM is e_phnum");
	check(aux(av, AT_ENTRY) == (unsigned long)_start, "AT_ENTRY is the entry point");
	const unsigned char* random = (const unsigned char*)aux(av, AT_RANDOM);
	int nonzero = 0;
	for (int i = 0; i < 16; i++)
		nonzero |= random[i];
	check(nonzero && (unsigned long)random + 16 == aux(av, AT_PLATFORM),
	      "AT_RANDOM is 16 bytes below the platform name");
	check(aux(av, AT_UID) == getuid() && aux(av, AT_EUID) == geteuid() && aux(av, AT_GID) == getgid() &&
		      aux(av, AT_EGID) == getegid(),
	      "AT_UID AT_EUID AT_GID AT_EGID are the ids");
	const unsigned long base = aux(av, AT_BASE);
	if (has_interpreter())
		check(base && !(base & (PAGE - 1)) && !memcmp((const void*)base, ELFMAG, SELFMAG),
		      "AT_BASE is the loader's ELF header");
	else
		check(base == 0, "AT_BASE is 0 without a loader");
}

/* Where the image and the break were put. The C library's start may have
 * taken a little of the break already (a static program's thread block). */
static void check_layout(const Elf64_auxv_t* av)
{
	const unsigned long image = (unsigned long)&__ehdr_start;
	const unsigned long brk = (unsigned long)sbrk(0);
	const unsigned long slack = 64 * 1024, brk_range = 1UL << 30;
	unsigned long brk_low;
	if (__ehdr_start.e_type == ET_DYN && !has_interpreter()) {
		/* Static and position-independent: the break starts at the
		 * base of such programs, its segments lie elsewhere. */
		brk_low = page_end(0x555555554aaaUL);
	} else {
		/* A page of gap above the highest segment. */
		brk_low = page_end((unsigned long)_end) + PAGE;
	}
	check(brk >= brk_low && brk < brk_low + brk_range + slack, "break within 1 GiB above its start");
	if (__ehdr_start.e_type == ET_DYN && has_interpreter())
		check(!(image & (PAGE - 1)) && image >= 0x555555554000UL &&
			      image - 0x555555554000UL < (1UL << 28) * PAGE,
		      "program placed above 0x555555554aaa by fewer than 2^28 pages");
	char buf[200];
	const unsigned char* r = (const unsigned char*)aux(av, AT_RANDOM);
	snprintf(buf, sizeof(buf), "layout: image=%lx brk=%lx stack=%lx random=%02x%02x%02x%02x%02x%02x%02x%02x\n",
		 image, brk, (unsigned long)av, r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
	say(buf);
}

int main(int argc, char** argv, char** envp)
{
	char buf[4200];
	/* The C library's start passes argv as the initial stack pointer
	 * plus 8: argc sits just below it. */
	const uint64_t* sp = (const uint64_t*)argv - 1;
	check(((uintptr_t)sp & 15) == 0, "stack pointer 16-byte aligned");
	check(sp[0] == (uint64_t)argc, "argc at the stack pointer");
	check(envp == argv + argc + 1, "envp after the argument pointers");
	snprintf(buf, sizeof(buf), "argc=%d\n", argc);
	say(buf);
	for (int i = 0; i < argc; i++) {
		snprintf(buf, sizeof(buf), "argv[%d]=%.4000s\n", i, argv[i]);
		say(buf);
	}
	char** e = envp;
	for (int i = 0; *e; i++, e++) {
		snprintf(buf, sizeof(buf), "envp[%d]=%s\n", i, *e);
		say(buf);
	}
	const Elf64_auxv_t* av = (const Elf64_auxv_t*)(e + 1);
	int n = snprintf(buf, sizeof(buf), "auxv:");
	for (const Elf64_auxv_t* a = av;; a++) {
		n += snprintf(buf + n, sizeof(buf) - n, " %lu", (unsigned long)a->a_type);
		if (a->a_type == AT_NULL)
			break;
	}
	snprintf(buf + n, sizeof(buf) - n, "\n");
	say(buf);
	for (const Elf64_auxv_t* a = av; a->a_type != AT_NULL; a++) {
		switch (a->a_type) {
		case AT_PLATFORM:
			check(!strcmp((const char*)a->a_un.a_val, "x86_64"), "AT_PLATFORM is x86_64");
			break;
		case AT_EXECFN:
			snprintf(buf, sizeof(buf), "execfn=%s\n", (const char*)a->a_un.a_val);
			say(buf);
			break;
		case AT_RANDOM:
			check(a->a_un.a_val > (uintptr_t)sp, "AT_RANDOM above the tables");
			break;
		case AT_PAGESZ:
			check(a->a_un.a_val == 4096, "AT_PAGESZ is 4096");
			break;
		case AT_PHENT:
			check(a->a_un.a_val == sizeof(Elf64_Phdr), "AT_PHENT is 56");
			break;
		case AT_SECURE:
			check(a->a_un.a_val == 0, "AT_SECURE is 0");
			break;
		}
	}
	check_vector_values(av);
	check_layout(av);
	/* Descriptors 3 and 4, when the caller left them: the first was
	 * marked close-on-exec. */
	snprintf(buf, sizeof(buf), "fd3=%s fd4=%s\n", fcntl(3, F_GETFD) < 0 ? "closed" : "open",
		 fcntl(4, F_GETFD) < 0 ? "closed" : "open");
	say(buf);
	char comm[17] = "";
	prctl(PR_GET_NAME, comm);
	snprintf(buf, sizeof(buf), "comm=%s\n", comm);
	say(buf);
	snprintf(buf, sizeof(buf), "main at %p\n", (void*)main);
	say(buf);
	return failures ? 1 : 0;
}
