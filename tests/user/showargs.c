/* What a new program finds on its stack: argc, the arguments, the
 * environment and the auxiliary vector, one line each, plus checks of the
 * stack pointer's alignment and of the vector's pointers. Exit status 0
 * when every check holds. */
#include <elf.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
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
	/* Descriptors 3 and 4, when the caller left them: the first was
	 * marked close-on-exec. */
	snprintf(buf, sizeof(buf), "fd3=%s fd4=%s\n", fcntl(3, F_GETFD) < 0 ? "closed" : "open",
		 fcntl(4, F_GETFD) < 0 ? "closed" : "open");
	say(buf);
	snprintf(buf, sizeof(buf), "main at %p\n", (void*)main);
	say(buf);
	return failures ? 1 : 0;
}
