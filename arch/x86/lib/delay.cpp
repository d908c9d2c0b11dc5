// The busy-wait primitives under the calibrated delays: a counted loop,
// or the time-stamp counter once its rate stands in for loops per jiffy.
#include <tarvo/compiler.h>
#include <asm/tsc.h>
#include <tarvo/seams/delay.h>
#include <tarvo/smp.h>

namespace tarvo {

namespace {

// The loop and its entry each start a 16-byte line, so that its speed does
// not depend on where it was linked.
void delay_by_loop(u64 loops)
{
	asm volatile("	test %0, %0\n"
		     "	jz 3f\n"
		     "	jmp 1f\n"
		     "	.p2align 4\n"
		     "1:	jmp 2f\n"
		     "	.p2align 4\n"
		     "2:	dec %0\n"
		     "	jnz 2b\n"
		     "3:\n"
		     : "+a"(loops));
}

// Cycles of the time-stamp counter; counters of different CPUs are not
// compared, so a move restarts the count with what was left.
void delay_by_tsc(u64 cycles)
{
	unsigned int cpu = raw_smp_processor_id();
	u64 start = rdtsc_ordered();
	for (;;) {
		u64 now = rdtsc_ordered();
		if (now - start >= cycles)
			return;
		asm volatile("pause");
		if (raw_smp_processor_id() != cpu) {
			cycles -= now - start;
			cpu = raw_smp_processor_id();
			start = rdtsc_ordered();
		}
	}
}

void (*delay_routine)(u64 loops) = delay_by_loop;

} // namespace

void __delay(unsigned long loops) { delay_routine(loops); }

int read_delay_timer(u64* timer)
{
	if (delay_routine != delay_by_tsc)
		return -1;
	*timer = rdtsc();
	return 0;
}

void delay_use_tsc()
{
	if (delay_routine == delay_by_loop)
		delay_routine = delay_by_tsc;
}

} // namespace tarvo
