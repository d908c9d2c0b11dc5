// Boot steps around the start of the secondary CPUs that the boot CPU runs
// alone: the INIT delay option and the boot CPU's preparation.
#include <asm/paravirt.h>
#include <asm/smp.h>
#include <tarvo/cmdline.h>
#include <tarvo/init.h>

namespace tarvo {

u32 cpu_init_delay_us = CPU_INIT_DELAY_UNSET;

static int cpu_init_udelay_param(char* value)
{
	int v = 0;
	if (value)
		(void)get_option(&value, &v);
	cpu_init_delay_us = static_cast<u32>(v);
	return 0;
}
early_param("cpu_init_udelay", cpu_init_udelay_param);

void smpboot_prepare_boot_cpu() { pv_spinlock_key_init(); }

} // namespace tarvo
