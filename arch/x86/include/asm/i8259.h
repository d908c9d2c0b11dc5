// The two cascaded 8259A interrupt controllers of the legacy ISA lines, and
// the operation table through which the rest of the kernel reaches them (a
// null variant stands in on machines without them).
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct irq_chip;

constexpr u16 PIC_MASTER_CMD = 0x20;
constexpr u16 PIC_MASTER_IMR = 0x21;
constexpr u16 PIC_SLAVE_CMD = 0xa0;
constexpr u16 PIC_SLAVE_IMR = 0xa1;
constexpr u16 PIC_ELCR1 = 0x4d0;
constexpr u16 PIC_ELCR2 = 0x4d1;
constexpr unsigned int PIC_CASCADE_IR = 2;

struct legacy_pic_ops {
	int nr_legacy_irqs;
	irq_chip* chip;
	void (*mask)(unsigned int irq);
	void (*unmask)(unsigned int irq);
	void (*mask_all)();
	void (*restore_mask)();
	void (*init)(int auto_eoi);
	int (*probe)();
	int (*irq_pending)(unsigned int irq);
	void (*make_irq)(unsigned int irq);
};

extern const legacy_pic_ops* legacy_pic;
extern const legacy_pic_ops default_legacy_pic;
extern const legacy_pic_ops null_legacy_pic;

inline int nr_legacy_irqs() { return legacy_pic->nr_legacy_irqs; }

// The firmware says the controllers exist (MADT PC-AT flag).
void legacy_pic_pcat_compat();

extern u32 i8259_cached_mask;
extern irq_chip i8259_chip;

// The edge/level control registers as one 16-bit mask.
u16 elcr_read();
void elcr_write(u16 mask);
void elcr_set_level_irq(unsigned int irq);

// Port access of the controllers; host tests record it.
struct i8259_port_ops {
	u8 (*in)(u16 port);
	void (*out)(u8 value, u16 port);
	void (*delay_us)(unsigned int us);
};
extern const i8259_port_ops* i8259_ports;

void i8259_suspend();
void i8259_resume();
void i8259_shutdown();

} // namespace tarvo
