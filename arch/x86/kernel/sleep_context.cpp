// The boot CPU's context across system sleep: the descriptor tables,
// segments, control registers and model-specific registers that sleep
// loses, and the machine- and CPU-specific registers kept besides. A
// notifier refuses sleep while CPU 0 is offline: the wake-up path runs on
// it.
#include <asm/cpu_bugs.h>
#include <asm/cpu_probe.h>
#include <asm/cpu_setup.h>
#include <asm/cpu_vendor.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/fpu.h>
#include <asm/msr.h>
#include <asm/mtrr.h>
#include <asm/paravirt.h>
#include <asm/pat.h>
#include <asm/segment.h>
#include <asm/sleep_context.h>
#include <asm/special_insns.h>
#include <asm/tlbflush.h>
#include <asm/tsc.h>
#include <asm/xstate.h>
#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/suspend.h>

namespace tarvo {

cpu_sleep_context saved_context;

namespace {

constexpr u32 MSR_IA32_MISC_ENABLE = 0x1a0;

u16 segment_read_ds() {
  u16 v;
  asm volatile("movw %%ds, %0" : "=r"(v));
  return v;
}

u16 segment_read_es() {
  u16 v;
  asm volatile("movw %%es, %0" : "=r"(v));
  return v;
}

u16 segment_read_fs() {
  u16 v;
  asm volatile("movw %%fs, %0" : "=r"(v));
  return v;
}

u16 segment_read_gs() {
  u16 v;
  asm volatile("movw %%gs, %0" : "=r"(v));
  return v;
}

void store_idt(desc_ptr *dtr) { asm volatile("sidt %0" : "=m"(*dtr)); }

void msrs_save(cpu_sleep_context *ctx) {
  for (unsigned int i = 0; i < ctx->msr_count; i++)
    if (ctx->msrs[i].valid)
      ctx->msrs[i].value = native_read_msr(ctx->msrs[i].number);
}

void msrs_restore(const cpu_sleep_context *ctx) {
  for (unsigned int i = 0; i < ctx->msr_count; i++)
    if (ctx->msrs[i].valid)
      native_write_msr(ctx->msrs[i].number, ctx->msrs[i].value);
}

// The TSS, the system-call entry, the task register and an empty LDT as
// after start-up; the TLB starts empty; the read-only GDT goes back in.
void processor_context_fixup(unsigned int cpu) {
  tss_descriptor_install(cpu);
  syscall_msrs_setup();
  pv_ops.cpu.load_tr_desc();
  pv_ops.cpu.set_ldt(nullptr, 0);
  __flush_tlb_all();
  xsave_cpu_setup();
  load_fixmap_gdt(cpu);
}

} // namespace

void cpu_context_save() {
  cpu_sleep_context *ctx = &saved_context;
  kernel_fpu_begin_mask(FPU_KERNEL_MXCSR);
  store_idt(&ctx->idt);
  ctx->gdt = {GDT_ENTRIES * 8 - 1,
              reinterpret_cast<unsigned long>(this_cpu_addr(&gdt_page)->gdt)};
  ctx->tr = pv_ops.cpu.store_tr();
  ctx->gs = segment_read_gs();
  ctx->fs = segment_read_fs();
  ctx->ds = segment_read_ds();
  ctx->es = segment_read_es();
  ctx->fs_base = native_read_msr(MSR_FS_BASE);
  ctx->kernel_gs_base = native_read_msr(MSR_GS_BASE);
  ctx->user_gs_base = native_read_msr(MSR_KERNEL_GS_BASE);
  mtrr_save_fixed_ranges();
  ctx->efer = native_read_msr(MSR_EFER);
  ctx->cr0 = pv_ops.cpu.read_cr0();
  ctx->cr2 = pv_ops.mmu.read_cr2();
  ctx->cr3 = pv_ops.mmu.read_cr3();
  ctx->cr4 = __read_cr4();
  ctx->misc_enable_saved = !rdmsr_safe(MSR_IA32_MISC_ENABLE, &ctx->misc_enable);
  msrs_save(ctx);
  sched_clock_save_for_suspend();
}

void cpu_context_restore() {
  const cpu_sleep_context *ctx = &saved_context;
  if (ctx->misc_enable_saved)
    native_write_msr(MSR_IA32_MISC_ENABLE, ctx->misc_enable);
  native_write_msr(MSR_EFER, ctx->efer);
  pv_ops.cpu.write_cr4(ctx->cr4);
  pv_ops.mmu.write_cr3(ctx->cr3);
  pv_ops.mmu.write_cr2(ctx->cr2);
  pv_ops.cpu.write_cr0(ctx->cr0);
  pv_ops.cpu.load_idt(&ctx->idt);
  asm volatile("movw %w0, %%ss" : : "r"(__KERNEL_DS));
  asm volatile("movw %w0, %%ds\n\tmovw %w0, %%es" : : "r"(__USER_DS));
  native_write_msr(MSR_GS_BASE, ctx->kernel_gs_base);
  // Loading the task register marks its descriptor busy: that needs the
  // writable GDT, not the read-only mapping.
  pv_ops.cpu.load_gdt(&ctx->gdt);
  processor_context_fixup(smp_processor_id());
  asm volatile("movw %w0, %%ds" : : "r"(ctx->ds));
  asm volatile("movw %w0, %%es" : : "r"(ctx->es));
  asm volatile("movw %w0, %%fs" : : "r"(ctx->fs));
  pv_ops.cpu.load_gs_index(ctx->gs);
  native_write_msr(MSR_FS_BASE, ctx->fs_base);
  native_write_msr(MSR_KERNEL_GS_BASE, ctx->user_gs_base);
  kernel_fpu_end();
  tsc_adjust_verify(true);
  sched_clock_restore_after_suspend();
  mtrr_ap_copy_boot_state();
  pat_write_msr();
  if (boot_cpu_has(X86_FEATURE_MSR_FEAT_CTL))
    feature_control_init(&boot_cpu_data);
  msrs_restore(ctx);
}

int sleep_msr_list_add(u32 number) {
  cpu_sleep_context *ctx = &saved_context;
  auto *grown = static_cast<sleep_msr *>(
      kmalloc_array(ctx->msr_count + 1, sizeof(sleep_msr), GFP_KERNEL));
  if (!grown) {
    pr_err("x86/pm: Can not allocate memory to save/restore MSRs during "
           "suspend.\n");
    return -ENOMEM;
  }
  if (ctx->msr_count)
    memcpy(grown, ctx->msrs, ctx->msr_count * sizeof(sleep_msr));
  u64 value;
  grown[ctx->msr_count] = {!rdmsr_safe(number, &value), number, 0};
  kfree(ctx->msrs);
  ctx->msrs = grown;
  ctx->msr_count++;
  return 0;
}

namespace {

// CPUs whose registers must be kept by number, and capability-guarded
// registers, in the order they are added.
const x86_cpu_id amd_families_needing_msr[] = {
    {X86_VENDOR_AMD, 0x15, 0, 0, 0, X86_CPU_ID_VALID, 0x15},
    {X86_VENDOR_AMD, 0x16, 0, 0, 0, X86_CPU_ID_VALID, 0x16},
    {},
};
constexpr u32 MSR_AMD_FAM15_LS_SETTINGS = 0xc0011004;

struct guarded_msr {
  unsigned int feature;
  u32 number;
};
constexpr guarded_msr guarded_msrs[] = {
    {X86_FEATURE_MSR_SPEC_CTRL, 0x48},
    {X86_FEATURE_MSR_TSX_CTRL, 0x122},
    {X86_FEATURE_TSX_FORCE_ABORT, 0x10f},
    {X86_FEATURE_SRBDS_CTRL, 0x123},
    {X86_FEATURE_LS_CFG_SSBD, 0xc0011020},
    {X86_FEATURE_LFENCE_RDTSC, 0xc0011029},
};

// Firmware identification rows (the Broadwell-EP "GRANTLEY" board's
// register 0x19A) need the DMI tables, which are not read here.
int sleep_msr_setup() {
  if (const x86_cpu_id *m = x86_match_cpu(amd_families_needing_msr)) {
    pr_info("x86/pm: family %#hx cpu detected, MSR saving is needed during "
            "suspending.\n",
            static_cast<unsigned short>(m->driver_data));
    (void)sleep_msr_list_add(MSR_AMD_FAM15_LS_SETTINGS);
  }
  for (const guarded_msr &g : guarded_msrs)
    if (boot_cpu_has(g.feature))
      (void)sleep_msr_list_add(g.number);
  return 0;
}
device_initcall(sleep_msr_setup);

// The wake-up path runs on CPU 0: no sleep while it is offline.
int boot_cpu_sleep_check(notifier_block *, unsigned long event, void *) {
  if (event != PM_HIBERNATION_PREPARE && event != PM_SUSPEND_PREPARE)
    return NOTIFY_OK;
  if (cpumask_first(cpu_online_mask) != 0) {
    pr_warn("CPU0 is offline.\n");
    return notifier_from_errno(-ENODEV);
  }
  return NOTIFY_OK;
}

notifier_block boot_cpu_sleep_nb = {.notifier_call = boot_cpu_sleep_check,
                                    .next = nullptr,
                                    .priority = -2147483647};

int boot_cpu_sleep_check_init() {
  return register_pm_notifier(&boot_cpu_sleep_nb);
}
core_initcall(boot_cpu_sleep_check_init);

} // namespace

} // namespace tarvo
