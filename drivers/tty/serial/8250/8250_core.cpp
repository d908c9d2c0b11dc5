// The 8250 core: the two-entry port table of the "serial" driver ("ttyS",
// major 4 from minor 64), filled from the PC's legacy ports, registered
// with the serial core, and the chains of ports that share an interrupt.
#include <tarvo/init.h>
#include <tarvo/interrupt.h>
#include <tarvo/mutex.h>
#include <tarvo/printk.h>
#include <tarvo/serial_8250.h>
#include <tarvo/slab.h>

namespace tarvo {

namespace {

struct legacy_port {
	unsigned long io_port_base;
	u32 irq;
	unsigned long flags;
};

constexpr legacy_port legacy_ports[] = {
	{ 0x3f8, 4, UPF_BOOT_AUTOCONF | UPF_SKIP_TEST },
	{ 0x2f8, 3, UPF_BOOT_AUTOCONF | UPF_SKIP_TEST },
	{ 0x3e8, 4, UPF_BOOT_AUTOCONF | UPF_SKIP_TEST },
	{ 0x2e8, 3, UPF_BOOT_AUTOCONF },
};

port8250 ports[SERIAL8250_NR_UARTS];
unsigned int nr_uarts = SERIAL8250_NR_UARTS;
unsigned int share_irqs;
bool table_ready; // console list lock or start-up

// ---- Interrupt chains ----

struct irq_chain {
	list_links link; // chains
	spinlock_t lock;
	list_links* head; // chain_link of the first port
	u32 irq;
};

DEFINE_MUTEX(chains_mutex);
LIST_HEAD(chains); // chains_mutex

irq_result_t serial8250_interrupt(unsigned int, void* dev_id)
{
	auto* chain = static_cast<irq_chain*>(dev_id);
	spin_lock(&chain->lock);
	// Go round until a full pass finds nothing to do.
	list_links* l = chain->head;
	list_links* end = nullptr;
	int handled = IRQ_NONE;
	int pass_counter = 0;
	do {
		port8250* up = entry_of(l, port8250, chain_link);
		if (up->port.irq_handler(&up->port)) {
			handled = IRQ_HANDLED;
			end = nullptr;
		} else if (!end) {
			end = l;
		}
		l = l->next;
		if (l == chain->head && ++pass_counter > 512)
			break;
	} while (l != end);
	spin_unlock(&chain->lock);
	return handled;
}

// chains_mutex held.
irq_chain* find_chain(u32 irq)
{
	irq_chain* c;
	list_for_each_entry(c, &chains, link)
	{
		if (c->irq == irq)
			return c;
	}
	return nullptr;
}

int serial_link_irq_chain(port8250* up)
{
	mutex_lock(&chains_mutex);
	irq_chain* chain = find_chain(up->port.irq);
	if (!chain) {
		chain = static_cast<irq_chain*>(kzalloc(sizeof(irq_chain), GFP_KERNEL));
		if (!chain) {
			mutex_unlock(&chains_mutex);
			return -ENOMEM;
		}
		spin_lock_init(&chain->lock);
		chain->irq = up->port.irq;
		list_add(&chain->link, &chains);
	}
	unsigned long flags;
	spin_lock_irqsave(&chain->lock, flags);
	if (chain->head) {
		list_add(&up->chain_link, chain->head);
		spin_unlock_irqrestore(&chain->lock, flags);
		mutex_unlock(&chains_mutex);
		return 0;
	}
	INIT_LIST_HEAD(&up->chain_link);
	chain->head = &up->chain_link;
	spin_unlock_irqrestore(&chain->lock, flags);
	int ret = request_irq(up->port.irq, serial8250_interrupt,
			      static_cast<unsigned int>(up->port.irq_request_flags), up->port.name, chain);
	if (ret) {
		spin_lock_irqsave(&chain->lock, flags);
		chain->head = nullptr;
		spin_unlock_irqrestore(&chain->lock, flags);
	}
	mutex_unlock(&chains_mutex);
	return ret;
}

void serial_unlink_irq_chain(port8250* up)
{
	mutex_lock(&chains_mutex);
	irq_chain* chain = find_chain(up->port.irq);
	if (chain) {
		bool last = false;
		unsigned long flags;
		spin_lock_irqsave(&chain->lock, flags);
		if (list_empty(&up->chain_link)) {
			last = chain->head == &up->chain_link;
			chain->head = nullptr;
		} else {
			if (chain->head == &up->chain_link)
				chain->head = up->chain_link.next;
			list_del_init(&up->chain_link);
		}
		spin_unlock_irqrestore(&chain->lock, flags);
		if (last) {
			free_irq(up->port.irq, chain);
			list_del(&chain->link);
			kfree(chain);
		}
	}
	mutex_unlock(&chains_mutex);
}

int univ8250_setup_irq(port8250* up) { return up->port.irq ? serial_link_irq_chain(up) : 0; }
void univ8250_release_irq(port8250* up)
{
	if (up->port.irq)
		serial_unlink_irq_chain(up);
}

void setup_entry(unsigned int i)
{
	port8250* up = &ports[i];
	up->port.line = i;
	serial8250_init_port(up);
	up->attach_irq = univ8250_setup_irq;
	up->detach_irq = univ8250_release_irq;
	serial8250_set_defaults(up);
}

} // namespace

uart_driver serial8250_reg = {
	.owner = nullptr,
	.tty_driver_name = "serial",
	.device_prefix = "ttyS",
	.major = 4,
	.minor = 64,
	.line_count = SERIAL8250_NR_UARTS,
	.console = &serial8250_console,
	.lines = nullptr,
	.tty_drv = nullptr,
};

port8250* serial8250_get_port(unsigned int line) { return line < SERIAL8250_NR_UARTS ? &ports[line] : nullptr; }

unsigned int serial8250_isa_init_ports()
{
	if (table_ready)
		return nr_uarts;
	table_ready = true;
	if (nr_uarts > SERIAL8250_NR_UARTS)
		nr_uarts = SERIAL8250_NR_UARTS;
	for (unsigned int i = 0; i < nr_uarts; i++) {
		setup_entry(i);
		uart_port* port = &ports[i].port;
		port->io_port_base = legacy_ports[i].io_port_base;
		port->irq = legacy_ports[i].irq == 2 ? 9 : legacy_ports[i].irq;
		port->uartclk = SERIAL8250_UARTCLK;
		port->hub6_port = 0;
		port->flags = legacy_ports[i].flags;
		port->io_type = io_port;
		port->reg_spacing_shift = 0;
		port->irq_request_flags = share_irqs ? IRQ_REQ_SHARED : 0;
	}
	return nr_uarts;
}

namespace {

int serial8250_init()
{
	serial8250_isa_init_ports();
	pr_info("Serial: 8250/16550 driver, %d ports, IRQ sharing %s\n", nr_uarts, share_irqs ? "enabled" : "disabled");
	serial8250_reg.line_count = SERIAL8250_NR_UARTS;
	serial8250_console.driver_data = &serial8250_reg;
	int ret = uart_register_driver(&serial8250_reg);
	if (ret)
		return ret;
	for (unsigned int i = 0; i < nr_uarts; i++) {
		int err = uart_add_one_port(&serial8250_reg, &ports[i].port);
		if (err)
			pr_err("serial8250: unable to register port %u: %d\n", i, err);
	}
	return 0;
}
device_initcall(serial8250_init);

} // namespace

} // namespace tarvo
