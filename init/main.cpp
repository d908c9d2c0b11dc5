// The start-up driver: turns the machine the head code hands over into a
// running system. Steps whose subsystems do not exist yet are absent, not
// imitated; the sequence below is the order they take when they arrive.
#include <asm/extable.h>
#include <asm/mm_init.h>
#include <asm/setup.h>
#include <asm/special_insns.h>
#include <tarvo/calibrate.h>
#include <tarvo/completion.h>
#include <tarvo/cpu.h>
#include <tarvo/cpuhotplug.h>
#include <tarvo/exit.h>
#include <tarvo/kthread.h>
#include <tarvo/pid.h>
#include <tarvo/execmem.h>
#include <tarvo/maple_tree.h>
#include <tarvo/pagemap.h>
#include <tarvo/proc_fs.h>
#include <tarvo/fs/startup.h>
#include <tarvo/slab.h>
#include <tarvo/sysctl.h>
#include <tarvo/vmalloc.h>
#include <tarvo/xarray.h>
#include <asm/traps.h>
#include <tarvo/init.h>
#include <tarvo/initramfs.h>
#include <tarvo/interrupt.h>
#include <tarvo/umh.h>
#include <tarvo/workqueue.h>
#include <tarvo/irqdesc.h>
#include <tarvo/irqflags.h>
#include <tarvo/hrtimer.h>
#include <tarvo/tick.h>
#include <tarvo/timekeeping.h>
#include <tarvo/timer.h>
#include <asm/paravirt.h>
#include <asm/time.h>
#include <tarvo/mm_init.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/random.h>
#include <tarvo/rcupdate.h>
#include <tarvo/sched.h>
#include <tarvo/sched_fork.h>
#include <tarvo/smp.h>
#include <tarvo/device.h>
#include <tarvo/start.h>

namespace tarvo {

bool irqs_off_at_boot;
system_states system_state = SYSTEM_BOOTING;

static DECLARE_COMPLETION(kthreadd_done);

// The first process: once kthreadd can take requests, the initcalls in
// their order (a test image's in-kernel tests run as the last of them),
// then the first user program from the root file system.
static int first_process_run(void*)
{
	wait_for_completion(&kthreadd_done);
	WRITE_ONCE(system_state, SYSTEM_SCHEDULING);
	workqueue_init();
	devmodel_init();
	usermodehelper_enable();
	run_early_initcalls();
	smp_bringup_secondary_cpus();
	do_initcalls();
	do_sysctl_args();
	wait_for_initramfs();
	WRITE_ONCE(system_state, SYSTEM_RUNNING);
	start_first_program();
}

// pid 1, then kthreadd as pid 2, found by number.
static void first_tasks_create()
{
	if (kernel_thread_create(first_process_run, nullptr, "init", CL_SHARE_FS) < 0)
		panic("No working init found.");
	int nr = kernel_thread_create(kthreadd_loop, nullptr, nullptr, CL_SHARE_FS | CL_SHARE_FILES);
	if (nr < 0)
		panic("kthreadd not created: %d", nr);
	rcu_read_lock();
	kthreadd_task = find_task_by_pid_in_ns(nr, &init_pid_ns);
	rcu_read_unlock();
	complete(&kthreadd_done);
}

void boot_start_sequence()
{
	local_irq_disable();
	irqs_off_at_boot = true;
	boot_cpu_init(smp_processor_id());

	_printk(KERN_NOTICE "%s", tarvo_banner);

	arch_setup();

	setup_command_line();
	setup_per_cpu_areas();
	smpboot_prepare_boot_cpu();
	pr_notice("Kernel command line: %s\n", saved_command_line);
	boot_params_parse();
	random_boot_seed(saved_command_line);

	log_buffer_setup(false);
	fs_caches_init_early();

	sort_main_extable();
	exception_gates_init();

	// Memory core: zonelists, then free boot memory to the page allocator.
	mm_core_init();
	x86_mem_init();
	kmem_cache_init();
	vmalloc_init();
	execmem_setup();
	pagesets_init();

	radix_tree_cache_init();
	maple_tree_cache_init();
	pagecache_init();

	// The boot flow becomes the idle task swapper/0; tasks can be made.
	sched_start_boot();
	task_caches_init();
	fs_caches_init();
	proc_start();
	// Work can be queued from here on; it runs once workers exist.
	workqueue_init_early();
	rcu_tree_start_up();

	// Interrupts: descriptors and the legacy lines, then the x86 vectors,
	// the 8259 and the device gates; the interrupt mode with the boot tick.
	irq_early_setup();
	irq_init();
	// Time: broadcast state, the timer wheel, high-resolution timers and
	// timekeeping from the persistent clock; then the platform's tick.
	bc_startup_init();
	softirq_start_up();
	timer_wheel_init();
	hrtimer_subsys_init();
	tk_init();
	time_init_late();
	random_late_init();
	sched_clock_init();

	irqs_off_at_boot = false;
	local_irq_enable();
	calibrate_delay_loop();

	run_console_initcalls();
	if (deferred_fail_kind)
		panic("Too many boot %s vars at `%s'", deferred_fail_kind, deferred_fail_text);

	cpu_finalize_boot();

	// The first process runs the initcalls; this flow idles from now on,
	// halting with interrupts on between ticks.
	rcu_sched_starting_step();
	// Made by the boot task, so that they are no children of the first process.
	idle_threads_init();
	first_tasks_create();
	cpu_idle_entry(0);
}

} // namespace tarvo
