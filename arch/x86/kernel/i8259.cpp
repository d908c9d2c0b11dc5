// The two cascaded 8259A controllers of the legacy ISA lines: masking,
// acknowledgement with spurious detection, initialisation in normal or
// automatic end-of-interrupt mode, the probe that falls back to a null
// controller, and the edge/level control registers.
//
// Lock rule: i8259_lock (raw, interrupts saved) serialises every
// read-modify-write of the controllers and i8259_cached_mask.
#include <asm/apic.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/irq_stats.h>
#include <tarvo/delay.h>
#include <tarvo/interrupt.h>
#include <tarvo/irqdesc.h>
#include <tarvo/printk.h>
#include <tarvo/spinlock.h>

namespace tarvo {

static DEFINE_SPINLOCK(i8259_lock);
u32 i8259_cached_mask = 0xffff;
static u32 i8259_spurious_reported;
static int i8259_auto_eoi;
static u8 saved_elcr[2];
static bool i8259_pcat_compat;

static u8 port_in(u16 port) { return inb(port); }
static void port_out(u8 value, u16 port) { outb(value, port); }
static void port_delay(unsigned int us) { udelay(us); }
static const i8259_port_ops hw_ports = { port_in, port_out, port_delay };
const i8259_port_ops* i8259_ports = &hw_ports;

static u8 in(u16 port) { return i8259_ports->in(port); }
static void out(u8 value, u16 port) { i8259_ports->out(value, port); }

struct i8259_guard {
	unsigned long flags;
	i8259_guard() { spin_lock_irqsave(&i8259_lock, flags); }
	~i8259_guard() { spin_unlock_irqrestore(&i8259_lock, flags); }
	i8259_guard(const i8259_guard&) = delete;
	i8259_guard& operator=(const i8259_guard&) = delete;
};

static void write_mask_byte_locked(unsigned int irq)
{
	if (irq & 8)
		out(static_cast<u8>(i8259_cached_mask >> 8), PIC_SLAVE_IMR);
	else
		out(static_cast<u8>(i8259_cached_mask), PIC_MASTER_IMR);
}

static void i8259_mask(unsigned int irq)
{
	i8259_guard g;
	i8259_cached_mask |= 1u << irq;
	write_mask_byte_locked(irq);
}

static void i8259_unmask(unsigned int irq)
{
	i8259_guard g;
	i8259_cached_mask &= ~(1u << irq);
	write_mask_byte_locked(irq);
}

static void i8259_mask_all()
{
	i8259_guard g;
	out(0xff, PIC_MASTER_IMR);
	out(0xff, PIC_SLAVE_IMR);
}

static void i8259_restore_mask()
{
	i8259_guard g;
	out(static_cast<u8>(i8259_cached_mask), PIC_MASTER_IMR);
	out(static_cast<u8>(i8259_cached_mask >> 8), PIC_SLAVE_IMR);
}

static int i8259_irq_pending(unsigned int irq)
{
	i8259_guard g;
	u8 irr = irq < 8 ? in(PIC_MASTER_CMD) : in(PIC_SLAVE_CMD);
	return (irr >> (irq & 7)) & 1;
}

// An interrupt at a masked line is real only when it is in service.
static bool real_irq_locked(unsigned int irq)
{
	u16 cmd = irq < 8 ? PIC_MASTER_CMD : PIC_SLAVE_CMD;
	out(0x0b, cmd);
	u8 isr = in(cmd);
	out(0x0a, cmd);
	return (isr >> (irq & 7)) & 1;
}

static void mask_and_ack_locked(unsigned int irq)
{
	u32 bit = 1u << irq;
	if (i8259_cached_mask & bit) {
		if (!real_irq_locked(irq)) {
			if (!(i8259_spurious_reported & bit)) {
				pr_debug("spurious 8259A interrupt: IRQ%d.\n", irq);
				i8259_spurious_reported |= bit;
			}
			__atomic_fetch_add(&irq_err_count, 1, __ATOMIC_RELAXED);
		}
	}
	i8259_cached_mask |= bit;
	if (irq & 8) {
		(void)in(PIC_SLAVE_IMR);
		out(static_cast<u8>(i8259_cached_mask >> 8), PIC_SLAVE_IMR);
		out(static_cast<u8>(0x60 + (irq & 7)), PIC_SLAVE_CMD);
		out(0x60 + PIC_CASCADE_IR, PIC_MASTER_CMD);
	} else {
		(void)in(PIC_MASTER_IMR);
		out(static_cast<u8>(i8259_cached_mask), PIC_MASTER_IMR);
		out(static_cast<u8>(0x60 + irq), PIC_MASTER_CMD);
	}
}

static void chip_mask(irq_data* d) { i8259_mask(d->irq); }
static void chip_unmask(irq_data* d) { i8259_unmask(d->irq); }
static void chip_mask_and_ack(irq_data* d)
{
	i8259_guard g;
	mask_and_ack_locked(d->irq);
}

irq_chip i8259_chip = {
	.name = "XT-PIC",
	.disable = chip_mask,
	.mask = chip_mask,
	.mask_ack = chip_mask_and_ack,
	.unmask = chip_unmask,
};

static void i8259_init(int auto_eoi)
{
	i8259_guard g;
	i8259_auto_eoi = auto_eoi;
	out(0xff, PIC_MASTER_IMR);
	auto w = [](u8 v, u16 port) {
		out(v, port);
		i8259_ports->delay_us(2);
	};
	w(0x11, PIC_MASTER_CMD);	     // edge, cascade, ICW4 follows
	w(ISA_IRQ_VECTOR(0), PIC_MASTER_IMR); // vectors 0x30-0x37
	w(1u << PIC_CASCADE_IR, PIC_MASTER_IMR);
	w(auto_eoi ? 0x03 : 0x01, PIC_MASTER_IMR);
	w(0x11, PIC_SLAVE_CMD);
	w(ISA_IRQ_VECTOR(8), PIC_SLAVE_IMR);  // vectors 0x38-0x3f
	w(PIC_CASCADE_IR, PIC_SLAVE_IMR);
	w(0x01, PIC_SLAVE_IMR);
	// In automatic end-of-interrupt mode there is nothing to acknowledge.
	i8259_chip.mask_ack = auto_eoi ? chip_mask : chip_mask_and_ack;
	i8259_ports->delay_us(100);
	out(static_cast<u8>(i8259_cached_mask), PIC_MASTER_IMR);
	out(static_cast<u8>(i8259_cached_mask >> 8), PIC_SLAVE_IMR);
}

static int i8259_probe()
{
	if (i8259_pcat_compat)
		return legacy_pic->nr_legacy_irqs;
	{
		i8259_guard g;
		out(0xff, PIC_SLAVE_IMR);
		out(0xfb, PIC_MASTER_IMR);
		if (in(PIC_MASTER_IMR) == 0xfb)
			return legacy_pic->nr_legacy_irqs;
	}
	pr_info("Using NULL legacy PIC\n");
	legacy_pic = &null_legacy_pic;
	return legacy_pic->nr_legacy_irqs;
}

extern unsigned long ioapic_legacy_irqs;

static void i8259_make_irq(unsigned int irq)
{
	disable_irq_nosync(irq);
	ioapic_legacy_irqs &= ~(1UL << irq);
	irq_set_chip_and_handler_name(irq, &i8259_chip, handle_level_irq, "XT");
	irq_set_status_flags(irq, IRQ_LEVEL);
	enable_irq(irq);
	vector_take_isa_vector(irq, true);
}

const legacy_pic_ops default_legacy_pic = {
	.nr_legacy_irqs = NR_IRQS_LEGACY,
	.chip = &i8259_chip,
	.mask = i8259_mask,
	.unmask = i8259_unmask,
	.mask_all = i8259_mask_all,
	.restore_mask = i8259_restore_mask,
	.init = i8259_init,
	.probe = i8259_probe,
	.irq_pending = i8259_irq_pending,
	.make_irq = i8259_make_irq,
};

static void null_irq(unsigned int) {}
static void null_void() {}
static void null_init(int) {}
static int null_probe() { return 0; }
static int null_pending(unsigned int) { return 0; }

const legacy_pic_ops null_legacy_pic = {
	.nr_legacy_irqs = 0,
	.chip = &dummy_irq_chip,
	.mask = null_irq,
	.unmask = null_irq,
	.mask_all = null_void,
	.restore_mask = null_void,
	.init = null_init,
	.probe = null_probe,
	.irq_pending = null_pending,
	.make_irq = null_irq,
};

const legacy_pic_ops* legacy_pic = &default_legacy_pic;

void legacy_pic_pcat_compat() { i8259_pcat_compat = true; }

// --- Edge/level control ----------------------------------------------------------------

u16 elcr_read() { return static_cast<u16>(in(PIC_ELCR1) | (in(PIC_ELCR2) << 8)); }

void elcr_write(u16 mask)
{
	out(static_cast<u8>(mask), PIC_ELCR1);
	out(static_cast<u8>(mask >> 8), PIC_ELCR2);
}

void elcr_set_level_irq(unsigned int irq) { elcr_write(static_cast<u16>(elcr_read() | (1u << irq))); }

void i8259_suspend()
{
	// IRQs 0, 1, 2, 8 and 13 are always edge-triggered.
	saved_elcr[0] = in(PIC_ELCR1) & 0xf8;
	saved_elcr[1] = in(PIC_ELCR2) & 0xde;
}

void i8259_resume()
{
	i8259_init(i8259_auto_eoi);
	out(saved_elcr[0], PIC_ELCR1);
	out(saved_elcr[1], PIC_ELCR2);
}

void i8259_shutdown()
{
	out(0xff, PIC_MASTER_IMR);
	out(0xff, PIC_SLAVE_IMR);
}

} // namespace tarvo
