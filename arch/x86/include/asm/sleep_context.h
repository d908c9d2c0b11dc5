// The boot CPU's privileged state across system sleep: captured before the
// machine sleeps or writes a hibernation image, put back after wake-up
// before ordinary kernel code runs.
#pragma once

#include <asm/desc.h>
#include <tarvo/types.h>

namespace tarvo {

// A model-specific register some machines and CPUs need kept; one that
// could not be read at start-up is neither saved nor restored.
struct sleep_msr {
  bool valid;
  u32 number;
  u64 value;
};

struct cpu_sleep_context {
  desc_ptr idt;
  desc_ptr gdt; // limit 0x7F, this CPU's writable GDT page
  unsigned long tr;
  u16 gs, fs, ds, es;
  u64 fs_base, kernel_gs_base, user_gs_base, efer;
  unsigned long cr0, cr2, cr3, cr4;
  u64 misc_enable;
  bool misc_enable_saved;
  unsigned int msr_count;
  sleep_msr *msrs;
};

extern cpu_sleep_context saved_context;

// Both run on the boot CPU, interrupts off, the other CPUs offline.
void cpu_context_save();
void cpu_context_restore();

// Adds one register to the kept list: 0 or -ENOMEM (the list stays).
[[nodiscard]] int sleep_msr_list_add(u32 number);

} // namespace tarvo
