// The boot CPU's context across sleep, without sleeping: captured, then
// disturbed where the machine survives it, then put back; the kept
// register list for the CPU model; the sleep notifier's CPU 0 check.
#include <asm/desc.h>
#include <asm/msr.h>
#include <asm/paravirt.h>
#include <asm/sleep_context.h>
#include <tarvo/irqflags.h>
#include <tarvo/printk.h>
#include <tarvo/sprintf.h>
#include <tarvo/suspend.h>

#include "ktest.h"

using namespace tarvo;

namespace {

void print_kept(const char *what) {
  char kept[160] = "";
  size_t used = 0;
  for (unsigned int i = 0; i < saved_context.msr_count && used < sizeof(kept);
       i++)
    used += snprintf(kept + used, sizeof(kept) - used, " %#x%s",
                     saved_context.msrs[i].number,
                     saved_context.msrs[i].valid ? "" : "(unreadable)");
  pr_info("sleep context: %s:%s\n", what,
          saved_context.msr_count ? kept : " none");
}

} // namespace

KTEST(sleep_context_round_trip) {
  unsigned long flags;
  local_irq_save(flags);
  u64 fs_before = native_read_msr(MSR_FS_BASE);
  u64 user_gs_before = native_read_msr(MSR_KERNEL_GS_BASE);
  unsigned long tr_before = pv_ops.cpu.store_tr();
  cpu_context_save();
  // What sleep loses: the bases, CR2, the IDT.
  native_write_msr(MSR_FS_BASE, 0x7f0000001000);
  native_write_msr(MSR_KERNEL_GS_BASE, 0x7f0000002000);
  pv_ops.mmu.write_cr2(0xdead000);
  desc_ptr empty = {0, 0};
  pv_ops.cpu.load_idt(&empty);
  cpu_context_restore();
  desc_ptr idt;
  asm volatile("sidt %0" : "=m"(idt));
  bool same = native_read_msr(MSR_FS_BASE) == fs_before &&
              native_read_msr(MSR_KERNEL_GS_BASE) == user_gs_before &&
              pv_ops.mmu.read_cr2() == saved_context.cr2 &&
              pv_ops.cpu.store_tr() == tr_before &&
              idt.address == saved_context.idt.address &&
              idt.size == saved_context.idt.size;
  local_irq_restore(flags);
  KEXPECT(same);
  print_kept("restored; registers kept");
}

// A register is kept as readable or not as a read at set-up finds it, and
// one that is not is never written back.
KTEST(sleep_context_unreadable_msr) {
  unsigned int before = saved_context.msr_count;
  KEXPECT(sleep_msr_list_add(0x802) == 0);
  KEXPECT(saved_context.msr_count == before + 1);
  u64 value;
  KEXPECT(saved_context.msrs[before].valid == !rdmsr_safe(0x802, &value));
  unsigned long flags;
  local_irq_save(flags);
  cpu_context_save();
  cpu_context_restore();
  local_irq_restore(flags);
  print_kept("kept after adding one");
}

KTEST(sleep_notifier_boot_cpu) {
  KEXPECT(pm_notifier_call_chain(PM_SUSPEND_PREPARE) == 0);
  KEXPECT(pm_notifier_call_chain(PM_HIBERNATION_PREPARE) == 0);
  KEXPECT(pm_notifier_call_chain(PM_POST_SUSPEND) == 0);
}
