// The local APIC: the driver record through which all access goes, the
// per-CPU set-up, the interrupt-mode choice at boot, inter-processor
// interrupts and the state the rest of the interrupt code reads.
#pragma once

#include <asm/apicdef.h>
#include <tarvo/cpumask.h>
#include <tarvo/types.h>

namespace tarvo {

struct pt_regs;
struct irq_chip;

// The chip of interrupt 0 when it reaches LINT0 in virtual-wire mode.
extern irq_chip lapic_chip;

// The APIC driver operations table; `apic` points at the installed one.
struct apic_driver {
	void (*eoi)();
	void (*raw_eoi)(); // the hardware end of interrupt, kept when eoi is replaced
	void (*write)(u32 reg, u32 value);
	u32 (*read)(u32 reg);
	void (*icr_wait_idle)();
	u32 (*icr_wait_idle_bounded)();
	void (*send_IPI_one)(unsigned int cpu, unsigned int vector);
	void (*send_IPI_mask)(const cpumask* mask, unsigned int vector);
	void (*send_IPI_mask_others)(const cpumask* mask, unsigned int vector);
	void (*send_IPI_others)(unsigned int vector);
	void (*send_IPI_everyone)(unsigned int vector);
	void (*send_IPI_self)(unsigned int vector);
	u32 flags;
	u32 (*dest_apicid_of)(unsigned int cpu);
	u64 (*read_icr)();
	void (*write_icr)(u32 low, u32 id);
	u32 apic_id_limit;
	int (*probe)();
	int (*madt_oem_check)(const char* oem_id, const char* oem_table_id);
	void (*init_logical_dest)();
	u32 (*present_cpu_apicid)(unsigned int cpu);
	u32 (*apic_id_from_reg)(u32 reg);
	int (*wake_cpu)(u32 apicid, unsigned long start);
	int (*wake_cpu_64)(u32 apicid, unsigned long start);
	const char* name;
};

// Driver flags.
constexpr u32 APIC_FLAG_NO_ESR = 1u << 0;
constexpr u32 APIC_FLAG_LOGICAL = 1u << 1;
constexpr u32 APIC_FLAG_X2APIC_LIMIT = 1u << 2;
constexpr u32 APIC_FLAG_NMI_TO_OFFLINE = 1u << 3;

extern const apic_driver* apic;
extern const apic_driver apic_flat;
extern const apic_driver apic_noop;
extern const apic_driver apic_x2apic_phys;
extern const apic_driver apic_x2apic_cluster;

// The hot operations, bound to the installed driver (direct calls through
// this record, rebound by apic_driver_install). Until a driver is
// installed they do nothing.
struct apic_call_table {
	void (*eoi)();
	void (*raw_eoi)();
	void (*write)(u32 reg, u32 value);
	u32 (*read)(u32 reg);
	void (*icr_wait_idle)();
	u32 (*icr_wait_idle_bounded)();
	void (*send_IPI_one)(unsigned int cpu, unsigned int vector);
	void (*send_IPI_mask)(const cpumask* mask, unsigned int vector);
	void (*send_IPI_mask_others)(const cpumask* mask, unsigned int vector);
	void (*send_IPI_others)(unsigned int vector);
	void (*send_IPI_everyone)(unsigned int vector);
	void (*send_IPI_self)(unsigned int vector);
	u64 (*read_icr)();
	void (*write_icr)(u32 low, u32 id);
	int (*wake_cpu)(u32 apicid, unsigned long start);
	int (*wake_cpu_64)(u32 apicid, unsigned long start);
};
extern apic_call_table apic_calls;

inline void apic_eoi() { apic_calls.eoi(); }
inline u32 apic_read(u32 reg) { return apic_calls.read(reg); }
inline void apic_write(u32 reg, u32 value) { apic_calls.write(reg, value); }
inline void apic_icr_wait_idle() { apic_calls.icr_wait_idle(); }

void apic_driver_install(const apic_driver* driver);
void apic_static_calls_init();
void apic_drivers_probe();
int apic_drivers_madt_select(const char* oem_id, const char* oem_table_id);
void x2apic_max_id_set(u32 id);
extern bool x2apic_phys_requested;

// --- State --------------------------------------------------------------------

extern int x2apic_mode;
enum x2apic_state_value : int { X2APIC_OFF = 0, X2APIC_DISABLED = 1, X2APIC_ON = 2, X2APIC_ON_LOCKED = 3 };
extern int x2apic_state;
enum apic_verbosity_level : int { APIC_QUIET = 0, APIC_VERBOSE = 1, APIC_DEBUG = 2 };
extern int apic_verbosity;
extern bool apic_is_disabled;     // "nolapic", or unusable
extern bool pic_mode;             // the MP table said: PIC mode (IMCR)
extern bool lapic_timer_disabled; // "noapictimer"
extern int apic_extnmi;           // 0 boot CPU, 1 all, 2 none
extern unsigned long mp_lapic_addr;
extern unsigned long lapic_mmio_base;
extern u32 boot_cpu_physical_apicid;
extern u32 boot_cpu_apic_version;
extern bool smp_found_config;     // an MP table or MADT described the machine
extern bool lapic_suspend_saving;
extern unsigned int apic_error_count;

enum apic_intr_mode : int {
	APIC_PIC = 0,
	APIC_VIRTUAL_WIRE = 1,
	APIC_VIRTUAL_WIRE_NO_CONFIG = 2,
	APIC_SYMMETRIC_IO = 3,
	APIC_SYMMETRIC_IO_NO_ROUTING = 4,
};
extern apic_intr_mode lapic_irq_mode;

// The APIC-ID table of the CPUs (set by topology registration).
constexpr u32 BAD_APICID = 0xffff;
extern u32 x86_cpu_to_apicid[];
u32 default_cpu_present_to_apicid(unsigned int cpu);

// --- Register access and per-CPU set-up ------------------------------------------

u32 native_apic_mem_read(u32 reg);
void native_apic_mem_write(u32 reg, u32 value);
void native_apic_mem_eoi();
u32 lapic_max_lvt();
u32 apic_read_id();

void lapic_setup();
void lapic_setup_finish();
void lapic_ap_setup();
// A secondary CPU's clock-event timer (the boot CPU calibrated it).
void lapic_ap_timer_setup();
void lapic_clear();
void lapic_disable();
void lapic_shutdown();
void lapic_disconnect(bool virtual_wire);
void lapic_lint0_mask();
void lapic_lint0_unmask();
int setup_APIC_eilvt(u8 offset, u8 vector, u8 msg_type, u8 mask);

// The stale in-service flush: reads the request and in-service registers
// through `read`, sends `eoi` once per in-service bit, round by round; the
// number of rounds used (512 when it never came clean).
unsigned int lapic_flush_stale(u32 (*read)(u32), void (*eoi)());

// Handlers of the error and spurious vectors.
void lapic_error_interrupt(pt_regs* regs);
void lapic_spurious(unsigned int vector);

// The error-status bits as one message (host tests read it).
int apic_error_format(char* buf, int size, unsigned int cpu, u32 value);

// x2APIC hardware mode.
bool x2apic_enabled_in_hw();
bool x2apic_locked_by_firmware();
void x2apic_enable();
void x2apic_disable();
void x2apic_setup();

// --- Start-up --------------------------------------------------------------------

void lapic_register_address(unsigned long address);
void lapic_init_mappings();
void lapic_set_fixmap(bool read_id);
void lapic_check_x2apic();
void lapic_enable_remap_x2apic();
void lapic_irq_mode_choose();
void lapic_irq_mode_setup();
void lapic_bsp_virtual_wire();
void lapic_sync_arb_ids();
bool lapic_pit_required();

// Legacy vectors on the boot CPU, after the IO-APIC set-up took its lines.
void lapic_update_legacy_vectors();

// --- IPIs ---------------------------------------------------------------------------

void xapic_wait_icr_idle();
u32 xapic_wait_icr_idle_bounded();
void xapic_send_dest_field(u32 apicid, unsigned int vector, u32 dest_mode);
void xapic_send_one_phys(unsigned int cpu, unsigned int vector);
void xapic_send_mask_phys(const cpumask* mask, unsigned int vector);
void xapic_send_mask_others_phys(const cpumask* mask, unsigned int vector);
void xapic_send_shorthand_others(unsigned int vector);
void xapic_send_shorthand_all(unsigned int vector);
void xapic_send_shorthand_self(unsigned int vector);
u64 xapic_read_icr();
void xapic_write_icr(u32 low, u32 id);
// The low command word for a vector (NMI delivery for vector 2).
u32 apic_icr_low(unsigned int vector, u32 shorthand_or_mode);

void apic_send_IPI_others(unsigned int vector);
void apic_update_shorthand();
void ipi_send_reschedule(unsigned int cpu);
void ipi_send_call_function(const cpumask* mask);
void ipi_send_call_function_single(unsigned int cpu);
// The reboot vector's handler: leaves the stop mask and halts this CPU.
[[noreturn]] void stop_this_cpu_halt();
extern int ipi_shorthand_off;

// x2APIC cluster destinations: the logical ID of an APIC ID, and the
// messages a mask needs (one per cluster).
inline u32 x2apic_cluster_logical_id(u32 apicid) { return ((apicid >> 4) << 16) | (1u << (apicid & 0xf)); }
struct x2apic_cluster_msg {
	u32 dest;
};
// Packs the logical IDs of the APIC IDs into per-cluster messages, in the
// order the clusters first appear; returns the message count.
unsigned int x2apic_cluster_pack(const u32* apicids, unsigned int n, x2apic_cluster_msg* out);

} // namespace tarvo
