// Boot parameters of pointer printing: "no_hash_pointers" and
// "debug_boot_weak_hash" (early, no value).
#include <tarvo/printk.h>
#include <tarvo/sprintf.h>

namespace tarvo {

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

} // namespace tarvo
