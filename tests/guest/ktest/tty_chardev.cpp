// Character-device nodes of this area opened through the character-device
// map, as an open of a device inode does: memory devices, /dev/console and
// the misc registry.
#include <tarvo/cdev.h>
#include <tarvo/err.h>
#include <tarvo/file.h>
#include <tarvo/fs.h>
#include <tarvo/miscdevice.h>
#include <tarvo/seq_file.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/tty.h>

#include "ktest.h"

namespace tarvo {

namespace {

struct node_file {
	inode* node;
	file f;
};

int open_node(node_file* nf, u32 major, u32 minor, u32 mode)
{
	nf->node = static_cast<inode*>(kzalloc(sizeof(inode), GFP_KERNEL));
	nf->node->rdev = MKDEV(major, minor);
	INIT_LIST_HEAD(&nf->node->devices);
	memset(&nf->f, 0, sizeof(nf->f));
	nf->f.f_open_mode = mode;
	nf->f.f_node = nf->node;
	return chardev_first_open(nf->node, &nf->f);
}

void close_node(node_file* nf, bool opened)
{
	if (opened && nf->f.f_op && nf->f.f_op->release)
		nf->f.f_op->release(nf->node, &nf->f);
	if (nf->node->cdev)
		cdev_inode_detach(nf->node);
	kfree(nf->node);
}

int misc_opened;
int misc_open(inode*, file* f)
{
	misc_opened = static_cast<misc_dev_record*>(f->f_private)->minor;
	return 0;
}
const file_operations misc_test_fops = { .open = misc_open };

} // namespace

KTEST(mem_devices)
{
	struct {
		u32 minor;
		int open;
		ssize_t write;
	} rows[] = { { 3, 0, 5 }, { 5, 0, 5 }, { 7, 0, -ENOSPC }, { 6, -ENXIO, 0 }, { 1, -ENXIO, 0 } };
	for (auto& r : rows) {
		node_file nf;
		int err = open_node(&nf, 1, r.minor, FM_READ | FM_WRITE);
		KEXPECT(err == r.open);
		if (!err) {
			s64 pos = 7;
			KEXPECT(nf.f.f_op->write(&nf.f, "hello", 5, &pos) == r.write);
			nf.f.f_position = 42;
			KEXPECT(nf.f.f_op->llseek(&nf.f, 100, 0) == 0);
			KEXPECT(nf.f.f_position == 0);
		}
		close_node(&nf, err == 0);
	}
	node_file nf;
	KEXPECT(open_node(&nf, 1, 3, FM_READ) == 0);
	s64 pos = 0;
	KEXPECT(nf.f.f_op->read(&nf.f, nullptr, 10, &pos) == 0);
	close_node(&nf, true);
}

KTEST(console_node_opens_ttyS0)
{
	node_file nf;
	int err = open_node(&nf, 5, 1, FM_READ | FM_WRITE);
	KEXPECT(err == 0);
	if (err) {
		close_node(&nf, false);
		return;
	}
	auto* priv = static_cast<tty_file_private*>(nf.f.f_private);
	KEXPECT(priv && priv->tty && !strcmp(priv->tty->name, "ttyS0"));
	// The open forces O_NONBLOCK only while it runs.
	KEXPECT(!(nf.f.f_open_flags & 0x800));
	// /dev/console never becomes a controlling terminal.
	KEXPECT(priv->tty->session == nullptr);
	close_node(&nf, true);
	// /dev/tty without a controlling terminal.
	node_file tty_nf;
	KEXPECT(open_node(&tty_nf, 5, 0, FM_READ | FM_WRITE) == -ENXIO);
	close_node(&tty_nf, false);
}

KTEST(misc_registry)
{
	misc_dev_record a{}, b{}, c{}, d{};
	a.minor = b.minor = MISC_DYNAMIC_MINOR;
	a.name = "misc-a";
	b.name = "misc-b";
	a.file_ops = b.file_ops = &misc_test_fops;
	KEXPECT(misc_register(&a) == 0);
	KEXPECT(misc_register(&b) == 0);
	KEXPECT(a.minor == 256 && b.minor == 257);
	// The listing starts with the newest; the built-in devices follow.
	seq_file m;
	memset(&m, 0, sizeof(m));
	m.sf_size = 4096;
	m.sf_buf = static_cast<char*>(kzalloc(m.sf_size, GFP_KERNEL));
	KEXPECT(misc_proc_show(&m, nullptr) == 0);
	m.sf_buf[m.sf_count] = 0;
	KEXPECT(!strncmp(m.sf_buf, "257 misc-b\n256 misc-a\n", 22));
	KEXPECT(strstr(m.sf_buf, "\n144 nvram\n") && strstr(m.sf_buf, "\n183 hw_random\n") &&
		strstr(m.sf_buf, "\n228 hpet\n"));
	kfree(m.sf_buf);

	node_file nf;
	KEXPECT(open_node(&nf, 10, 257, FM_READ) == 0);
	KEXPECT(misc_opened == 257);
	close_node(&nf, true);
	KEXPECT(open_node(&nf, 10, 300, FM_READ) == -ENODEV);
	close_node(&nf, false);

	misc_deregister(&a);
	KEXPECT(a.minor == MISC_DYNAMIC_MINOR);
	KEXPECT(misc_register(&a) == 0);
	KEXPECT(a.minor == 256);

	c.minor = d.minor = 130;
	c.name = d.name = "misc-130";
	c.file_ops = d.file_ops = &misc_test_fops;
	KEXPECT(misc_register(&c) == 0);
	KEXPECT(misc_register(&d) == -EBUSY);
	KEXPECT(d.minor == 130);
	misc_deregister(&a);
	misc_deregister(&b);
	misc_deregister(&c);
}

} // namespace tarvo

#include <tarvo/serial_8250.h>

#include "../../../drivers/tty/tty_internal.h"

namespace tarvo {

// /proc/tty/driver/serial and /proc/tty/ldiscs as their show routines
// write them.
KTEST(tty_proc_reports)
{
	seq_file m;
	memset(&m, 0, sizeof(m));
	m.sf_size = 4096;
	m.sf_buf = static_cast<char*>(kzalloc(m.sf_size, GFP_KERNEL));
	tty_driver* drv = serial8250_reg.tty_drv;
	KEXPECT(drv->ops->describe_driver(&m, drv) == 0);
	m.sf_buf[m.sf_count] = 0;
	pr_info("serial report:\n%s", m.sf_buf);
	KEXPECT(!strncmp(m.sf_buf, "serinfo:1.0 driver revision:\n0: uart:16550A port:000003F8 irq:4 tx:", 67));
	KEXPECT(strstr(m.sf_buf, "\n1: uart:16550A port:000002F8 irq:3"));
	kfree(m.sf_buf);

	char ldiscs[512];
	size_t len = tty_ldiscs_show(ldiscs, sizeof(ldiscs) - 1);
	ldiscs[len] = 0;
	KEXPECT(!strcmp(ldiscs, "n_tty       0\nn_null     27\n"));
}

} // namespace tarvo
