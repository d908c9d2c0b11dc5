// Address spaces that user programs run in: made fresh for a new program
// (with the kernel's half of the top-level table and the architecture's
// context), loaded on a CPU, and released.
#pragma once

namespace tarvo {

struct file;
struct mm_struct;
struct task_struct;

// A new, empty user address space, or null when memory is short.
[[nodiscard]] mm_struct* mm_alloc_fresh();
// Releases a space no task uses any more: its areas, tables and record.
void mm_teardown(mm_struct* mm);

// The program the space runs: while recorded, its file cannot be opened for
// writing. exe_file_set records f (null: none) and gives up the old one;
// 0, or -EACCES when f is open for writing. Called on a space no other task
// reads yet (exec) or any more (release).
[[nodiscard]] int exe_file_set(mm_struct* mm, file* f);
// A forked space runs the same program as old.
void exe_file_dup(mm_struct* mm, const mm_struct* old);

// One more task runs in mm; mmput drops one, and the last releases the space.
void mmget(mm_struct* mm);
void mmput(mm_struct* mm);
// The task's address space with a user taken, or null (kernel threads and
// tasks without one); safe against the task's exit and exec on any CPU.
[[nodiscard]] mm_struct* get_task_mm(task_struct* task);

// The current task stops running in its address space (exit): the CPU
// goes back to the kernel's tables first, then the task's use is dropped.
void task_mm_exit(task_struct* task);

// Makes `next` the address space the current CPU translates through for
// `task` (interrupts off); prev is the space in use, or null for the
// kernel's own.
void mm_load_irqs_off(mm_struct* prev, mm_struct* next, task_struct* task);

} // namespace tarvo
