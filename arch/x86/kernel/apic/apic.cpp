// The local APIC of each CPU: register access of the memory-mapped
// (xAPIC) form, the per-CPU set-up and shut-down, the error and spurious
// interrupts, extended LVT entries, and the x2APIC mode switch.
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/irq_stats.h>
#include <asm/irq_vectors.h>
#include <asm/msr.h>
#include <asm/percpu.h>
#include <tarvo/atomic.h>
#include <tarvo/bitmap.h>
#include <tarvo/errno.h>
#include <tarvo/irq.h>
#include <tarvo/irqflags.h>
#include <tarvo/printk.h>
#include <tarvo/seams/mce.h>
#include <tarvo/smp.h>
#include <tarvo/sprintf.h>

namespace tarvo {

int x2apic_mode;
int x2apic_state;
int apic_verbosity;
bool apic_is_disabled;
bool pic_mode;
int apic_extnmi;
unsigned long mp_lapic_addr;
unsigned long lapic_mmio_base;
u32 boot_cpu_physical_apicid = BAD_APICID;
u32 boot_cpu_apic_version;
bool smp_found_config;
bool lapic_suspend_saving;
unsigned int apic_error_count;
apic_intr_mode lapic_irq_mode;

// --- Memory-mapped register access --------------------------------------------

u32 native_apic_mem_read(u32 reg) { return *reinterpret_cast<volatile u32*>(lapic_mmio_base + reg); }
void native_apic_mem_write(u32 reg, u32 value) { *reinterpret_cast<volatile u32*>(lapic_mmio_base + reg) = value; }
void native_apic_mem_eoi() { native_apic_mem_write(APIC_EOI, 0); }

u32 lapic_max_lvt() { return APIC_LVR_MAXLVT(apic_read(APIC_LVR)); }

u32 apic_read_id() { return apic->apic_id_from_reg(apic_read(APIC_ID)); }

// --- Per-CPU set-up -------------------------------------------------------------

static void stale_bits_report()
{
	unsigned long irr[NR_VECTORS / BITS_PER_LONG] = {}, isr[NR_VECTORS / BITS_PER_LONG] = {};
	u32 r[8], s[8];
	for (unsigned int i = 0; i < 8; i++) {
		r[i] = apic_read(APIC_IRR + i * 0x10);
		s[i] = apic_read(APIC_ISR + i * 0x10);
	}
	bitmap_from_arr32(irr, r, NR_VECTORS);
	bitmap_from_arr32(isr, s, NR_VECTORS);
	pr_warn("APIC: Stale IRR: %256pb ISR: %256pb\n", irr, isr);
}

void lapic_setup()
{
	unsigned int cpu = smp_processor_id();
	if (apic_is_disabled) {
		ioapic_disabled = true;
		return;
	}
	// Firmware or a previous kernel may have left it enabled.
	apic_write(APIC_SPIV, apic_read(APIC_SPIV) & ~APIC_SPIV_APIC_ENABLED);

	if (apic->init_logical_dest)
		apic->init_logical_dest();

	apic_write(APIC_TASKPRI, (apic_read(APIC_TASKPRI) & ~APIC_TPRI_MASK) | 0x10);

	if (lapic_flush_stale(apic_calls.read, apic_calls.eoi) == 512)
		stale_bits_report();

	u32 spiv = apic_read(APIC_SPIV);
	spiv = (spiv & ~APIC_VECTOR_MASK) | SPURIOUS_APIC_VECTOR | APIC_SPIV_APIC_ENABLED;
	apic_write(APIC_SPIV, spiv);

	u32 lint0 = apic_read(APIC_LVT0) & APIC_LVT_MASKED;
	if (cpu == 0 && (pic_mode || !lint0 || ioapic_disabled)) {
		apic_write(APIC_LVT0, APIC_DM_EXTINT);
		if (apic_verbosity)
			pr_info("Enabled ExtINT on CPU#%d\n", cpu);
	} else {
		apic_write(APIC_LVT0, APIC_DM_EXTINT | APIC_LVT_MASKED);
		if (apic_verbosity)
			pr_info("Masked ExtINT on CPU#%d\n", cpu);
	}

	bool nmi_on = cpu == 0 ? apic_extnmi != 2 : apic_extnmi == 1;
	apic_write(APIC_LVT1, APIC_DM_NMI | (nmi_on ? 0 : APIC_LVT_MASKED));

	if (cpu == 0 && intel_thermal_lvt_setup)
		intel_thermal_lvt_setup();
}

static void lapic_esr_setup()
{
	if (apic->flags & APIC_FLAG_NO_ESR) {
		pr_info("Leaving ESR disabled.\n");
		return;
	}
	u32 maxlvt = lapic_max_lvt();
	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	u32 before = apic_read(APIC_ESR);
	apic_write(APIC_LVTERR, ERROR_APIC_VECTOR);
	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	u32 after = apic_read(APIC_ESR);
	if (after != before && apic_verbosity)
		pr_info("ESR value before enabling vector: 0x%08x  after: 0x%08x\n", before, after);
}

void lapic_setup_finish()
{
	lapic_esr_setup();
	lapic_suspend_saving = true;
}

void lapic_ap_setup()
{
	lapic_setup();
	lapic_setup_finish();
}

void lapic_clear()
{
	if (!x2apic_mode && !lapic_mmio_base)
		return;
	u32 maxlvt = lapic_max_lvt();
	if (maxlvt >= 3)
		apic_write(APIC_LVTERR, ERROR_APIC_VECTOR | APIC_LVT_MASKED);
	apic_write(APIC_LVTT, apic_read(APIC_LVTT) | APIC_LVT_MASKED);
	apic_write(APIC_LVT0, apic_read(APIC_LVT0) | APIC_LVT_MASKED);
	apic_write(APIC_LVT1, apic_read(APIC_LVT1) | APIC_LVT_MASKED);
	if (maxlvt >= 4)
		apic_write(APIC_LVTPC, apic_read(APIC_LVTPC) | APIC_LVT_MASKED);
	if (maxlvt >= 5)
		apic_write(APIC_LVTTHMR, apic_read(APIC_LVTTHMR) | APIC_LVT_MASKED);
	if (maxlvt >= 6) {
		u32 v = apic_read(APIC_LVTCMCI);
		if (!(v & APIC_LVT_MASKED))
			apic_write(APIC_LVTCMCI, v | APIC_LVT_MASKED);
	}
	apic_write(APIC_LVTT, APIC_LVT_MASKED);
	apic_write(APIC_LVT0, APIC_LVT_MASKED);
	apic_write(APIC_LVT1, APIC_LVT_MASKED);
	if (maxlvt > 2)
		apic_write(APIC_LVTERR, APIC_LVT_MASKED);
	if (maxlvt > 3) {
		apic_write(APIC_LVTPC, APIC_LVT_MASKED);
		apic_write(APIC_ESR, 0);
	}
	(void)apic_read(APIC_ESR);
}

void lapic_disable()
{
	lapic_clear();
	apic_write(APIC_SPIV, apic_read(APIC_SPIV) & ~APIC_SPIV_APIC_ENABLED);
}

void lapic_shutdown()
{
	unsigned long flags;
	local_irq_save(flags);
	if (boot_cpu_has(X86_FEATURE_APIC) || mp_lapic_addr)
		if (!apic_is_disabled)
			lapic_disable();
	local_irq_restore(flags);
}

void lapic_disconnect(bool virtual_wire)
{
	apic_write(APIC_SPIV, (apic_read(APIC_SPIV) & ~APIC_VECTOR_MASK) | APIC_SPIV_APIC_ENABLED | 0x0f);
	constexpr u32 clear = APIC_MODE_MASK | APIC_SEND_PENDING | APIC_INPUT_POLARITY | APIC_LVT_REMOTE_IRR |
			      APIC_LVT_LEVEL_TRIGGER | APIC_LVT_MASKED;
	if (virtual_wire) {
		apic_write(APIC_LVT0, APIC_LVT_MASKED);
	} else {
		u32 v = apic_read(APIC_LVT0) & ~clear;
		apic_write(APIC_LVT0, v | 0x5700);
	}
	u32 v = apic_read(APIC_LVT1) & ~clear;
	apic_write(APIC_LVT1, v | 0x5400);
}

void lapic_lint0_mask() { apic_write(APIC_LVT0, apic_read(APIC_LVT0) | APIC_LVT_MASKED); }
void lapic_lint0_unmask() { apic_write(APIC_LVT0, apic_read(APIC_LVT0) & ~APIC_LVT_MASKED); }

// The chip of the timer line when it reaches the local APIC directly on
// LINT0 (virtual wire).
static void lapic_chip_ack(irq_data*) { apic_eoi(); }
static void lapic_chip_mask(irq_data*) { lapic_lint0_mask(); }
static void lapic_chip_unmask(irq_data*) { lapic_lint0_unmask(); }

irq_chip lapic_chip = {
	.name = "local-APIC",
	.ack = lapic_chip_ack,
	.mask = lapic_chip_mask,
	.unmask = lapic_chip_unmask,
};

// --- Error and spurious interrupts -------------------------------------------------

void lapic_error_interrupt(pt_regs*)
{
	if (lapic_max_lvt() > 3)
		apic_write(APIC_ESR, 0);
	u32 v = apic_read(APIC_ESR);
	apic_eoi();
	__atomic_fetch_add(&apic_error_count, 1, __ATOMIC_RELAXED);
	if (apic_verbosity >= APIC_DEBUG) {
		char line[256];
		apic_error_format(line, sizeof(line), smp_processor_id(), v & 0xff);
		pr_debug("%s\n", line);
	}
}

void lapic_spurious(unsigned int vector)
{
	inc_irq_stat(&irq_cpu_stats::irq_spurious_count);
	unsigned int cpu = smp_processor_id();
	bool in_service = apic_read(APIC_ISR + APIC_VECTOR_TO_REG_OFFSET(vector)) & APIC_VECTOR_TO_BIT(vector);
	if (vector == SPURIOUS_APIC_VECTOR) {
		pr_info("Spurious APIC interrupt (vector 0xFF) on CPU#%d, should never happen.\n", cpu);
		// A true spurious interrupt is never in service; one sent as an
		// IPI is, and would block every lower vector until acknowledged.
		if (in_service)
			apic_eoi();
		return;
	}
	// An unused vector: acknowledge it only if it is in service.
	if (in_service) {
		apic_eoi();
		pr_info("Spurious interrupt (vector 0x%02x) on CPU#%d. Acked\n", vector, cpu);
	} else {
		pr_info("Spurious interrupt (vector 0x%02x) on CPU#%d. Not pending!\n", vector, cpu);
	}
}

// --- Extended LVT entries (AMD) ------------------------------------------------------

static u32 eilvt_offsets[4];

static bool eilvt_entry_is_changeable(u32 old, u32 fresh)
{
	return (old & APIC_LVT_MASKED) || fresh == APIC_LVT_MASKED || (fresh & APIC_VECTOR_MASK) == (old & APIC_VECTOR_MASK);
}

static u32 reserve_eilvt_offset(unsigned int offset, u32 fresh)
{
	if (offset >= 4)
		return ~0u;
	u32 rsvd = __atomic_load_n(&eilvt_offsets[offset], __ATOMIC_RELAXED);
	for (;;) {
		u32 vector = rsvd & APIC_VECTOR_MASK;
		if (vector && !eilvt_entry_is_changeable(vector, fresh))
			return rsvd;
		if (__atomic_compare_exchange_n(&eilvt_offsets[offset], &rsvd, fresh, false, __ATOMIC_RELAXED,
						__ATOMIC_RELAXED))
			break;
	}
	u32 nv = fresh & APIC_VECTOR_MASK;
	if (nv && nv != (rsvd & APIC_VECTOR_MASK))
		pr_info("LVT offset %d assigned for vector 0x%02x\n", offset, nv);
	return fresh;
}

int setup_APIC_eilvt(u8 offset, u8 vector, u8 msg_type, u8 mask)
{
	u32 reg = APIC_EILVTn(offset);
	u32 fresh = (static_cast<u32>(mask) << 16) | (static_cast<u32>(msg_type) << 8) | vector;
	u32 reserved = reserve_eilvt_offset(offset, fresh);
	if (reserved != fresh) {
		pr_err("[Firmware Bug]: cpu %d, try to use APIC%lX (LVT offset %d) for vector 0x%x, but the register is already in use for vector 0x%x on another cpu\n",
		       smp_processor_id(), static_cast<unsigned long>(reg), offset, fresh, reserved);
		return -EINVAL;
	}
	u32 old = apic_read(reg);
	if (!eilvt_entry_is_changeable(old, fresh)) {
		pr_err("[Firmware Bug]: cpu %d, try to use APIC%lX (LVT offset %d) for vector 0x%x, but the register is already in use for vector 0x%x on this cpu\n",
		       smp_processor_id(), static_cast<unsigned long>(reg), offset, fresh, old);
		return -EBUSY;
	}
	apic_write(reg, fresh);
	return 0;
}

// --- x2APIC mode ---------------------------------------------------------------------

constexpr u32 MSR_IA32_ARCH_CAPABILITIES = 0x10a;
constexpr u64 ARCH_CAP_XAPIC_DISABLE = 1ULL << 21;

bool x2apic_enabled_in_hw()
{
	u64 base;
	if (!boot_cpu_has(X86_FEATURE_X2APIC) || rdmsr_safe(MSR_IA32_APICBASE, &base))
		return false;
	return base & MSR_IA32_APICBASE_EXTD;
}

bool x2apic_locked_by_firmware()
{
	u64 caps, status;
	if (!boot_cpu_has(X86_FEATURE_ARCH_CAPABILITIES) || rdmsr_safe(MSR_IA32_ARCH_CAPABILITIES, &caps))
		return false;
	if (!(caps & ARCH_CAP_XAPIC_DISABLE) || rdmsr_safe(MSR_IA32_XAPIC_DISABLE_STATUS, &status))
		return false;
	return status & 1;
}

void x2apic_enable()
{
	u64 base = native_read_msr(MSR_IA32_APICBASE);
	if (base & MSR_IA32_APICBASE_EXTD)
		return;
	native_write_msr(MSR_IA32_APICBASE, base | MSR_IA32_APICBASE_EXTD);
	pr_info_once("x2apic enabled\n");
}

void x2apic_disable()
{
	if (!boot_cpu_has(X86_FEATURE_APIC))
		return;
	u64 base = native_read_msr(MSR_IA32_APICBASE);
	if (!(base & MSR_IA32_APICBASE_EXTD))
		return;
	// The architecture allows no direct x2APIC -> xAPIC transition.
	native_write_msr(MSR_IA32_APICBASE, base & ~(MSR_IA32_APICBASE_EXTD | MSR_IA32_APICBASE_ENABLE));
	native_write_msr(MSR_IA32_APICBASE, base & ~MSR_IA32_APICBASE_EXTD);
	pr_info_once("x2apic disabled\n");
}

void x2apic_setup()
{
	if (x2apic_state == X2APIC_ON_LOCKED) {
		x2apic_enable();
		return;
	}
	if (x2apic_locked_by_firmware())
		pr_warn("x2apic lock mismatch between BSP and AP.\n");
	if (x2apic_state == X2APIC_ON)
		x2apic_enable();
	else
		x2apic_disable();
}

} // namespace tarvo
