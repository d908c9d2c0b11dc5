// Start-up of pointer printing: the boot parameters "no_hash_pointers" and
// "debug_boot_weak_hash" (early, no value), and the hash key, filled once
// the random generator is ready.
#include <tarvo/fmt_services.h>
#include <tarvo/init.h>
#include <tarvo/notifier.h>
#include <tarvo/printk.h>
#include <tarvo/sprintf.h>

namespace tarvo {

namespace {

int no_hash_pointers_enable(char* str)
{
	if (no_hash_pointers)
		return 0;
	no_hash_pointers = true;
	static const char* const notice[] = {
		"**********************************************************\n",
		"**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **\n",
		"**                                                      **\n",
		"** This system shows unhashed kernel memory addresses   **\n",
		"** via the console, logs, and other interfaces. This    **\n",
		"** might reduce the security of your system.            **\n",
		"**                                                      **\n",
		"** If you see this message and you are not debugging    **\n",
		"** the kernel, report this immediately to your system   **\n",
		"** administrator!                                       **\n",
		"**                                                      **\n",
		"**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **\n",
		"**********************************************************\n",
	};
	for (const char* line : notice)
		pr_warn("%s", line);
	return 0;
}

int debug_boot_weak_hash_enable(char* str)
{
	debug_boot_weak_hash = 1;
	pr_info("debug_boot_weak_hash enabled\n");
	return 0;
}

int pointer_hash_key_notify(notifier_block* nb, unsigned long action, void* data)
{
	fill_pointer_hash_key();
	return NOTIFY_DONE;
}

notifier_block pointer_hash_key_nb = {pointer_hash_key_notify, nullptr, 0};

int vsprintf_init_hashval()
{
	return run_when_random_ready(&pointer_hash_key_nb);
}

} // namespace

early_param("no_hash_pointers", no_hash_pointers_enable);
early_param("debug_boot_weak_hash", debug_boot_weak_hash_enable);
subsys_initcall(vsprintf_init_hashval);

} // namespace tarvo
