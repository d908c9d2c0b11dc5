// Program execution: the record that carries one exec from the system
// call through the format handlers to the new image, the handler
// registry, and the pure checks and layouts the handlers use (ELF header
// and program-header validation, the "#!" line, the initial stack).
#pragma once

#include <tarvo/elf.h>
#include <tarvo/list.h>
#include <tarvo/types.h>

namespace tarvo {

struct cred;
struct file;
struct mm_struct;
struct module;
struct task_struct;
struct vm_area_struct;

// `bprm` flag bits.
constexpr u32 BPRM_PASS_EXEC_FD = 1u << 0;
constexpr u32 BPRM_CREDS_FROM_EXECUTABLE = 1u << 1;
constexpr u32 BPRM_SECURE_EXEC = 1u << 2;
constexpr u32 BPRM_COMMITTED = 1u << 3;
constexpr u32 BPRM_COMM_FROM_ENTRY = 1u << 4;

// `name_flags` bits.
constexpr u32 BPRM_NAME_ENFORCE_NONDUMP = 1;
constexpr u32 BPRM_NAME_INACCESSIBLE = 4;
constexpr u32 BPRM_NAME_PRESERVE_ARGV0 = 8;

constexpr size_t BPRM_HEADER_SIZE = 256;
constexpr size_t MAX_ARG_STRLEN = 0x20000;
constexpr int MAX_ARG_STRINGS = 0x7fffffff;
constexpr int BINFMT_MAX_PASSES = 6;

struct stack_limit_pair {
	u64 cur;
	u64 max;
};

struct bprm {
	vm_area_struct* stack_area;
	u64 stack_pages;
	u64 arg_floor;
	mm_struct* new_mm;
	u64 arg_top;
	u32 flags;
	file* exec_for_interp;
	file* next_interpreter;
	file* exec_file;
	cred* new_cred;
	int unsafe_mask;
	u32 personality_clear;
	int argc, envc;
	const char* display_name;
	const char* real_name;
	char* fd_path;
	u32 name_flags;
	int exec_fd;
	u64 loader_addr, execfn_addr;
	stack_limit_pair stack_limit;
	u8 header_buf[BPRM_HEADER_SIZE];
	// The strings of the new stack, staged in kernel memory until the new
	// address space is in force: arg_buf[0] stands for user address
	// arg_floor, the end of the buffer for the initial stack top.
	u8* arg_buf;
	u64 arg_buf_len;
	int stack_mode;
	bool randomize;
	// The process's credential guard is held (from the handler search
	// until setup_new_exec, or until the record is destroyed).
	bool cred_guard_held;
	// The process's exec-update lock is held for writing (from the switch
	// of address spaces until setup_new_exec, or until the record is
	// destroyed).
	bool exec_update_held;
};

// The initial stack top of a new program, before its final placement.
constexpr u64 EXEC_STACK_TOP = 0x7ffffffff000;

struct binfmt {
	list_links link;
	module* owner;
	int (*load)(bprm* b);
};

// ---- The exec path ---------------------------------------------------------

// fs.suid_dumpable: the dumpability (0 to 2) of a set-id program or one its
// caller may not read.
extern int suid_dumpable;

// Registers a handler at the tail (insert false) or head of the search list.
void __register_binfmt(binfmt* fmt, bool insert);
void unregister_binfmt(binfmt* fmt);

// Executes a program from the kernel (the first program, helpers): 0 when
// the caller now returns to user mode in the new image.
[[nodiscard]] int kernel_exec_program(const char* name, const char* const* argv, const char* const* envp);
// Leaves the kernel for the new image of a kernel thread that executed a
// program.
[[noreturn]] void exec_enter_user_mode();

// Interpreter files of the format handlers: the file or an error pointer.
[[nodiscard]] file* open_exec(const char* name);
void exec_file_allow_write(file* f);
void exec_file_close(file* f);

[[nodiscard]] int copy_string_kernel(const char* str, bprm* b);
[[nodiscard]] int remove_arg_zero(bprm* b);
[[nodiscard]] int bprm_change_interp(const char* name, bprm* b);
void set_binfmt(binfmt* fmt);

// The commit and the new image, in the order a handler calls them.
[[nodiscard]] int begin_new_exec(bprm* b);
void setup_new_exec(bprm* b);
[[nodiscard]] int setup_arg_pages(bprm* b, u64 stack_top, int stack_mode);
void finalize_exec(bprm* b);
// Lets go of the credential guard the exec holds, if it still does.
// Lets go of the credential guard and the exec-update lock, where held.
void exec_locks_release(bprm* b);
void would_dump(bprm* b, file* f);

// The task's command name, at most 15 characters.
void task_comm_set(task_struct* task, const char* name, bool exec);

// ---- Pure checks and layouts (no kernel state) ---------------------------

// The file header of a program: 0, or -ENOEXEC (magic, class, byte
// order, type executable or shared object, x86-64).
int elf_header_check(const elf64_ehdr* h);
// The program-header table's size in bytes (entries of 56 bytes, 1 to
// 4096 bytes in all), or -ENOEXEC.
long elf_phdr_table_bytes(const elf64_ehdr* h);
// A loadable segment's ranges (overflow-safe): 0 or -EINVAL.
int elf_load_segment_check(const elf64_phdr* p, u64 task_size);
// The span from the lowest loadable page to the highest end; 0 when
// there is no loadable segment or the span would wrap.
u64 elf_load_span(const elf64_phdr* ph, int count, u64* lowest_page);
// The largest power-of-two p_align of the loadable segments, at least a page.
u64 elf_max_alignment(const elf64_phdr* ph, int count);
// The stack mode of PT_GNU_STACK: 0 none, 1 not executable, 2 executable.
int elf_stack_mode(const elf64_phdr* ph, int count);

// The "#!" line in buf (the first len bytes of the file, len <= 256):
// interpreter name and the optional argument, both terminated in buf.
struct script_line {
	char* interp;
	char* arg;
};
int script_line_parse(char* buf, size_t len, script_line* out);

// The tables below the strings of a new program's stack.
struct auxv_pair {
	u64 type;
	u64 value;
};

struct stack_plan {
	u64 strings_start; // user address of the first argument string
	u64 top;           // aligned position below which the platform string goes
	int argc, envc;
	const u8* random;  // 16 bytes
	const auxv_pair* auxv; // ending with AT_NULL
	int auxv_count;        // pairs, AT_NULL included
	// Length of the user string at addr including its NUL, or negative.
	long (*string_len)(void* ctx, u64 addr);
	void* ctx;
};

// Lays out argc, the argument and environment pointers, the vector, the
// random bytes and "x86_64" into image (the bytes from the returned stack
// pointer up to plan.top). Negative on failure (-EINVAL for a bad string,
// -E2BIG when the image does not fit). The values AT_RANDOM and
// AT_PLATFORM point at are filled in.
long stack_image_build(const stack_plan& plan, u8* image, size_t image_len, u64* sp, u64* arg_end, u64* env_end);

} // namespace tarvo
