// /proc/tty/ldiscs: the line disciplines that can be had, by number.
#include <tarvo/init.h>
#include <tarvo/proc_fs.h>
#include <tarvo/seq_file.h>

#include "tty_internal.h"

namespace tarvo {

namespace {

int ldiscs_show(seq_file* m, void*)
{
	// 31 numbers of at most 14 characters each.
	char text[31 * 14 + 1];
	size_t len = tty_ldiscs_show(text, sizeof(text));
	return seq_write(m, text, len);
}

int tty_proc_setup()
{
	return proc_create_single("tty/ldiscs", 0, nullptr, ldiscs_show) ? 0 : -ENOMEM;
}
fs_initcall(tty_proc_setup);

} // namespace

} // namespace tarvo
