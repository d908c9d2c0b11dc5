/* Exec of damaged ELF files must give back everything it took. The
 * program writes a table of images to the RAM root (file headers, program
 * headers, interpreters, overlapping and huge segments; some are refused
 * before the point of no return, some kill the child after it, a few run),
 * executes each in a child once to show its outcome ("image NAME: exit N",
 * "errno N" or "signal N"), then many rounds more, and compares MemFree and
 * Slab of /proc/meminfo before and after: "execleak: memory back: ok" or
 * "execleak: memory back: FAILED ...". The exit status counts failures. */
#define _GNU_SOURCE
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "elfhead.h"

#define PAGE 4096UL
#define BASE 0x400000UL
#define ROUNDS 10
/* What the measured rounds may keep: the slab caches and the page
 * allocator's per-CPU lists swing by a few MiB as objects freed after a
 * grace period come back in batches (a damaged image used to keep its
 * staged strings alone, up to 6 MiB, each time). */
#define SLACK_KB 4096

/* The code of every image: exit(0). */
static const unsigned char exit0[] = {0xb8, 0x3c, 0x00, 0x00, 0x00, 0x31, 0xff, 0x0f, 0x05};

struct image {
	unsigned char bytes[3 * PAGE];
	size_t len;
};

static Elf64_Ehdr* header(struct image* im) { return (Elf64_Ehdr*)im->bytes; }
static Elf64_Phdr* phdr(struct image* im, int i) { return (Elf64_Phdr*)(im->bytes + sizeof(Elf64_Ehdr)) + i; }

/* A static program: one loadable page at BASE (headers and code), read and
 * execute; phnum headers, the others free for the mutation. */
static void base_image(struct image* im, int phnum)
{
	memset(im, 0, sizeof(*im));
	elf_header_fill(header(im), BASE + 2048, phnum);
	*phdr(im, 0) = (Elf64_Phdr){.p_type = PT_LOAD, .p_flags = PF_R | PF_X, .p_vaddr = BASE, .p_filesz = PAGE,
				    .p_memsz = PAGE, .p_align = PAGE};
	memcpy(im->bytes + 2048, exit0, sizeof(exit0));
	im->len = PAGE;
}

/* Names the interpreter path in a PT_INTERP header at slot i (the name in
 * the second page). */
static void add_interp(struct image* im, int i, const char* path, size_t filesz)
{
	*phdr(im, i) = (Elf64_Phdr){.p_type = PT_INTERP, .p_flags = PF_R, .p_offset = PAGE, .p_filesz = filesz,
				    .p_memsz = filesz, .p_align = 1};
	memcpy(im->bytes + PAGE, path, strlen(path));
	im->len = 2 * PAGE;
}

static void load(struct image* im, int i, unsigned flags, unsigned long offset, unsigned long vaddr,
		 unsigned long filesz, unsigned long memsz)
{
	*phdr(im, i) = (Elf64_Phdr){.p_type = PT_LOAD, .p_flags = flags, .p_offset = offset, .p_vaddr = vaddr,
				    .p_filesz = filesz, .p_memsz = memsz, .p_align = PAGE};
}

static int failures;

static void write_image(const char* path, const struct image* im)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
	if (fd < 0 || write(fd, im->bytes, im->len) != (ssize_t)im->len) {
		printf("execleak: cannot write %s\n", path);
		failures++;
	}
	close(fd);
}

/* ---- The table ---------------------------------------------------------- */

typedef void (*mutation)(struct image*);

static void m_valid(struct image* im) { (void)im; }
static void m_bad_magic(struct image* im) { header(im)->e_ident[1] = 'X'; }
static void m_class32(struct image* im) { header(im)->e_ident[EI_CLASS] = ELFCLASS32; }
static void m_big_endian(struct image* im) { header(im)->e_ident[EI_DATA] = ELFDATA2MSB; }
static void m_machine(struct image* im) { header(im)->e_machine = EM_386; }
static void m_type_core(struct image* im) { header(im)->e_type = ET_CORE; }
static void m_phentsize(struct image* im) { header(im)->e_phentsize = 32; }
static void m_phnum_zero(struct image* im) { header(im)->e_phnum = 0; }
static void m_phnum_huge(struct image* im) { header(im)->e_phnum = 0xffff; }
static void m_phoff_past_end(struct image* im) { header(im)->e_phoff = 1UL << 40; }
static void m_truncated(struct image* im) { im->len = sizeof(Elf64_Ehdr) + 8; }
static void m_interp_missing(struct image* im) { add_interp(im, 1, "/no-such-loader", 16); }
static void m_interp_unterminated(struct image* im) { add_interp(im, 1, "/bin/hello", 10); }
static void m_interp_short(struct image* im) { add_interp(im, 1, "/loader-short", 64); }
static void m_interp_text(struct image* im) { add_interp(im, 1, "/loader-text", 13); }
static void m_interp_no_phdrs(struct image* im) { add_interp(im, 1, "/loader-no-phdrs", 17); }
static void m_interp_huge(struct image* im) { add_interp(im, 1, "/loader-huge", 13); }
static void m_interp_self(struct image* im) { add_interp(im, 1, "/leak-valid", 12); }
static void m_vaddr_top(struct image* im) { phdr(im, 0)->p_vaddr = 0x800000000000UL; }
static void m_vaddr_zero(struct image* im) { phdr(im, 0)->p_vaddr = 0; }
static void m_filesz_over(struct image* im) { phdr(im, 0)->p_memsz = 16; }
static void m_offset_skew(struct image* im) { phdr(im, 0)->p_offset = 16; }
static void m_offset_past_eof(struct image* im) { phdr(im, 0)->p_offset = 1UL << 30; }
static void m_entry_top(struct image* im) { header(im)->e_entry = 0x800000000000UL; }
static void m_entry_unmapped(struct image* im) { header(im)->e_entry = 0x10000000; }
/* Writable, so the memory is charged: more than there is. */
static void m_huge_bss(struct image* im)
{
	phdr(im, 0)->p_flags |= PF_W;
	phdr(im, 0)->p_memsz = 0x7f0000000000UL;
}
static void m_wrapping_bss(struct image* im)
{
	load(im, 1, PF_R | PF_W, 0, BASE + 16 * PAGE, 100, ~0UL - 100);
	header(im)->e_phnum = 2;
}
/* A writable data segment with bss, then a second segment over it and
 * over the text: later segments replace earlier ones. */
static void m_overlap(struct image* im)
{
	load(im, 1, PF_R | PF_W, 0, BASE + 4 * PAGE, 200, 8 * PAGE);
	load(im, 2, PF_R | PF_X, 0, BASE, PAGE, 6 * PAGE);
	header(im)->e_phnum = 3;
}
/* Many segments mapped, then one that cannot be: the areas made so far
 * go with the address space. */
static void m_many_then_bad(struct image* im)
{
	const int n = 60;
	for (int i = 1; i < n - 1; i++)
		load(im, i, PF_R | PF_W, 0, BASE + (unsigned long)(2 * i) * PAGE, 300, 2 * PAGE - 1);
	load(im, n - 1, PF_R, 0, 0x7fffffffe000UL, PAGE, 1UL << 40);
	header(im)->e_phnum = n;
}
/* A position-independent program whose segments cover no bytes. */
static void m_dyn_empty(struct image* im)
{
	header(im)->e_type = ET_DYN;
	phdr(im, 0)->p_filesz = phdr(im, 0)->p_memsz = 0;
}
/* A position-independent program asking for a 2^46 alignment. */
static void m_dyn_huge_align(struct image* im)
{
	header(im)->e_type = ET_DYN;
	phdr(im, 0)->p_vaddr = 0;
	phdr(im, 0)->p_align = 1UL << 46;
	header(im)->e_entry = 2048;
}
/* An interpreter that loads, then a program segment the loader refuses. */
static void m_interp_then_bad(struct image* im)
{
	add_interp(im, 2, "/leak-valid", 12);
	load(im, 1, PF_R, 0, BASE + 8 * PAGE, 300, 16);
}

static const struct {
	const char* name;
	mutation mutate;
	int phnum;
} table[] = {
	{"valid", m_valid, 1},
	{"bad-magic", m_bad_magic, 1},
	{"class32", m_class32, 1},
	{"big-endian", m_big_endian, 1},
	{"machine-386", m_machine, 1},
	{"type-core", m_type_core, 1},
	{"phentsize-32", m_phentsize, 1},
	{"phnum-0", m_phnum_zero, 1},
	{"phnum-65535", m_phnum_huge, 1},
	{"phoff-past-end", m_phoff_past_end, 1},
	{"truncated", m_truncated, 1},
	{"interp-missing", m_interp_missing, 2},
	{"interp-unterminated", m_interp_unterminated, 2},
	{"interp-short-file", m_interp_short, 2},
	{"interp-text", m_interp_text, 2},
	{"interp-no-phdrs", m_interp_no_phdrs, 2},
	{"interp-huge-segment", m_interp_huge, 2},
	{"interp-valid", m_interp_self, 2},
	{"interp-then-bad-segment", m_interp_then_bad, 3},
	{"vaddr-past-top", m_vaddr_top, 1},
	{"vaddr-zero", m_vaddr_zero, 1},
	{"filesz-over-memsz", m_filesz_over, 1},
	{"offset-skewed", m_offset_skew, 1},
	{"offset-past-eof", m_offset_past_eof, 1},
	{"entry-past-top", m_entry_top, 1},
	{"entry-unmapped", m_entry_unmapped, 1},
	{"huge-bss", m_huge_bss, 1},
	{"wrapping-bss", m_wrapping_bss, 2},
	{"overlapping-segments", m_overlap, 3},
	{"many-then-bad", m_many_then_bad, 60},
	{"dyn-empty", m_dyn_empty, 1},
	{"dyn-huge-align", m_dyn_huge_align, 1},
};
#define IMAGES (int)(sizeof(table) / sizeof(table[0]))

/* The interpreters some images name: shorter than a file header, text,
 * without program headers, and a writable segment larger than memory. */
static void write_interpreters(void)
{
	struct image im;
	base_image(&im, 1);
	im.len = 40;
	write_image("/loader-short", &im);
	memset(im.bytes, '#', 200);
	im.len = 200;
	write_image("/loader-text", &im);
	base_image(&im, 1);
	header(&im)->e_phnum = 0;
	write_image("/loader-no-phdrs", &im);
	base_image(&im, 1);
	header(&im)->e_type = ET_DYN;
	header(&im)->e_entry = 2048;
	*phdr(&im, 0) = (Elf64_Phdr){.p_type = PT_LOAD, .p_flags = PF_R | PF_W | PF_X, .p_filesz = PAGE,
				     .p_memsz = 0x7f0000000000UL, .p_align = PAGE};
	write_image("/loader-huge", &im);
}

static void path_of(char* buf, size_t len, int i) { snprintf(buf, len, "/leak-%s", table[i].name); }

/* Runs image i in a child: "exit N", "errno N" (the exec failed before
 * its point of no return) or "signal N". */
static void run_image(int i, char* outcome, size_t len)
{
	char path[96];
	path_of(path, sizeof(path), i);
	int pipefd[2];
	if (pipe2(pipefd, O_CLOEXEC) != 0) {
		snprintf(outcome, len, "no pipe");
		return;
	}
	pid_t pid = fork();
	if (pid == 0) {
		char* argv[] = {path, NULL};
		char* envp[] = {NULL};
		execve(path, argv, envp);
		int err = errno;
		(void)write(pipefd[1], &err, sizeof(err));
		_exit(127);
	}
	close(pipefd[1]);
	int err = 0;
	ssize_t got = read(pipefd[0], &err, sizeof(err));
	close(pipefd[0]);
	int status = 0;
	waitpid(pid, &status, 0);
	if (got == sizeof(err))
		snprintf(outcome, len, "errno %d", err);
	else if (WIFSIGNALED(status))
		snprintf(outcome, len, "signal %d", WTERMSIG(status));
	else
		snprintf(outcome, len, "exit %d", WEXITSTATUS(status));
}

/* A field of /proc/meminfo in kB, or -1; read after a pause in which
 * what the last children freed has come back. */
static long meminfo(const char* field)
{
	usleep(500 * 1000);
	char text[4096];
	int fd = open("/proc/meminfo", O_RDONLY);
	ssize_t n = fd >= 0 ? read(fd, text, sizeof(text) - 1) : -1;
	close(fd);
	if (n <= 0)
		return -1;
	text[n] = 0;
	char key[64];
	snprintf(key, sizeof(key), "\n%s:", field);
	const char* at = strstr(text, key);
	if (!at && strncmp(text, key + 1, strlen(key + 1)) == 0)
		at = text - 1;
	return at ? strtol(at + strlen(key), NULL, 10) : -1;
}

static void all_images_once(void)
{
	char outcome[64];
	for (int i = 0; i < IMAGES; i++)
		run_image(i, outcome, sizeof(outcome));
}

int main(void)
{
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL) != 0 && errno != EBUSY)
		printf("execleak: cannot mount /proc (%d)\n", errno);
	write_interpreters();
	char path[96];
	struct image im;
	for (int i = 0; i < IMAGES; i++) {
		base_image(&im, table[i].phnum);
		table[i].mutate(&im);
		path_of(path, sizeof(path), i);
		write_image(path, &im);
	}
	char outcome[64];
	for (int i = 0; i < IMAGES; i++) {
		run_image(i, outcome, sizeof(outcome));
		printf("image %s: %s\n", table[i].name, outcome);
	}
	fflush(stdout);
	/* Once more before measuring, so that caches have their objects. */
	all_images_once();
	const long free_before = meminfo("MemFree"), slab_before = meminfo("Slab");
	for (int r = 0; r < ROUNDS; r++)
		all_images_once();
	const long free_after = meminfo("MemFree"), slab_after = meminfo("Slab");
	const long slack = SLACK_KB;
	printf("execleak: %d execs, MemFree %ld -> %ld kB, Slab %ld -> %ld kB\n", IMAGES * ROUNDS, free_before,
	       free_after, slab_before, slab_after);
	if (free_before < 0 || slab_before < 0 || free_before - free_after > slack || slab_after - slab_before > slack) {
		printf("execleak: memory back: FAILED (more than %ld kB kept)\n", slack);
		failures++;
	} else {
		printf("execleak: memory back: ok\n");
	}
	/* No exec still holds an image against writers. */
	int busy = 0;
	for (int i = 0; i < IMAGES; i++) {
		path_of(path, sizeof(path), i);
		int fd = open(path, O_WRONLY);
		if (fd < 0)
			printf("execleak: %s not writable after its execs (%d)\n", path, errno), busy++;
		close(fd);
	}
	printf("execleak: images writable again: %s\n", busy ? "FAILED" : "ok");
	failures += busy;
	printf("execleak: %s\n", failures ? "FAILED" : "all passed");
	return failures;
}
