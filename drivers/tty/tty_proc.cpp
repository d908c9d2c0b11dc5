// /proc/tty/ldiscs: the line disciplines that can be had, by number; and
// /proc/tty/drivers: the tty drivers and the device numbers they serve.
#include <tarvo/init.h>
#include <tarvo/kdev_t.h>
#include <tarvo/mutex.h>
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

void driver_type_text(seq_file* m, const tty_driver* d)
{
	switch (d->kind) {
	case 1:
		seq_puts(m, "system");
		if (d->subkind == 1)
			seq_puts(m, ":/dev/tty");
		else if (d->subkind == 3)
			seq_puts(m, ":console");
		else if (d->subkind == 2)
			seq_puts(m, ":vtmaster");
		break;
	case TTY_DRIVER_KIND_CONSOLE:
		seq_puts(m, "console");
		break;
	case 3:
		seq_puts(m, "serial");
		break;
	case TTY_DRIVER_KIND_PTY:
		seq_puts(m, d->subkind == PTY_SUBKIND_MASTER ? "pty:master"
			    : d->subkind == PTY_SUBKIND_SLAVE ? "pty:slave"
							      : "pty");
		break;
	default:
		seq_printf(m, "type:%d.%d", d->kind, d->subkind);
	}
	seq_putc(m, '\n');
}

void fixed_line(seq_file* m, const char* name, const char* node, int major, int minor, const char* type)
{
	seq_printf(m, "%-20s /dev/%-8s %3d %7d %s\n", name, node, major, minor, type);
}

// One line per run of device numbers within one major.
int drivers_show(seq_file* m, void* v)
{
	if (v == &tty_drivers) {
		fixed_line(m, "/dev/tty", "tty", 5, 0, "system:/dev/tty");
		fixed_line(m, "/dev/console", "console", 5, 1, "system:console");
		fixed_line(m, "/dev/ptmx", "ptmx", 5, 2, "system");
		fixed_line(m, "/dev/vc/0", "vc/0", 4, 0, "system:vtmaster");
		return 0;
	}
	const tty_driver* d = entry_of(static_cast<list_links*>(v), tty_driver, list);
	dev_t from = MKDEV(u32(d->major), u32(d->first_minor));
	dev_t to = from + d->line_count;
	while (from < to) {
		dev_t next = MKDEV(MAJOR(from) + 1, 0);
		if (next > to)
			next = to;
		seq_printf(m, "%-20s ", d->long_name ? d->long_name : "unknown");
		seq_printf(m, "/dev/%-8s ", d->node_stem);
		if (next - from == 1)
			seq_printf(m, "%3d %7d ", MAJOR(from), MINOR(from));
		else
			seq_printf(m, "%3d %d-%d ", MAJOR(from), MINOR(from), MINOR(next - 1));
		driver_type_text(m, d);
		from = next;
	}
	return 0;
}

void* drivers_start(seq_file*, s64* pos)
{
	mutex_lock(&tty_global_mutex);
	return seq_list_start_head(&tty_drivers, *pos);
}

void* drivers_next(seq_file*, void* v, s64* pos) { return seq_list_next(v, &tty_drivers, pos); }

void drivers_stop(seq_file*, void*) { mutex_unlock(&tty_global_mutex); }

const seq_operations drivers_seq_ops = {drivers_start, drivers_stop, drivers_next, drivers_show};

int tty_proc_setup()
{
	if (!proc_create_seq("tty/drivers", 0, nullptr, &drivers_seq_ops))
		return -ENOMEM;
	return proc_create_single("tty/ldiscs", 0, nullptr, ldiscs_show) ? 0 : -ENOMEM;
}
fs_initcall(tty_proc_setup);

} // namespace

} // namespace tarvo
