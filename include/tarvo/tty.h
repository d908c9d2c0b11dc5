// Terminals: drivers, the per-line `tty` record, ports with their flip
// buffers, line disciplines and the line-discipline semaphore.
//
// Lifetime of a tty: created on the first open of its line (count 1,
// discipline open, in the driver's line table), one `count` per further
// open; destroyed (out of the tables, discipline released) when the last
// close brings `count` to 0 on both sides of a pair; freed by a work item
// when its last reference goes. References are held by lookups, by the
// tty lock while held, by a port's attached-tty pointer and by the open
// count's table entry. The port outlives its ttys and holds the input.
//
// Lock order: tty_global_mutex, legacy_mutex (master before slave),
// ldisc_sem, termios_rwsem; the files, flow and ctrl locks are leaves.
#pragma once

#include <tarvo/atomic.h>
#include <tarvo/bitops.h>
#include <tarvo/errno.h>
#include <tarvo/kfifo.h>
#include <tarvo/list.h>
#include <tarvo/llist.h>
#include <tarvo/mutex.h>
#include <tarvo/refcount.h>
#include <tarvo/rwsem.h>
#include <tarvo/spinlock.h>
#include <tarvo/termios.h>
#include <tarvo/types.h>
#include <tarvo/wait.h>
#include <tarvo/workqueue.h>

namespace tarvo {

struct device;
struct file;
struct module;
struct pid;
struct task_struct;
struct tty;
struct tty_driver;
struct tty_port;
struct tty_ldisc;
struct char_device;
struct seq_file;


// Device numbers: major << 20 | minor.
constexpr u32 TTY_MINORBITS = 20;
constexpr u32 tty_mkdev(u32 major, u32 minor) { return major << TTY_MINORBITS | minor; }
constexpr u32 tty_major(u32 dev) { return dev >> TTY_MINORBITS; }
constexpr u32 tty_minor(u32 dev) { return dev & ((1u << TTY_MINORBITS) - 1); }

// ---- Line-discipline semaphore ----

struct ld_semaphore {
	long count;		 // atomic: low 32 bits active holders, waiting bias below
	spinlock_t wait_lock;	 // guards the lists and wait_readers (interrupts off)
	unsigned int wait_readers;
	list_links read_wait;
	list_links write_wait;
};

void ldsem_init(ld_semaphore* sem);
[[nodiscard]] bool ldsem_down_read(ld_semaphore* sem, long timeout);
[[nodiscard]] bool ldsem_down_read_trylock(ld_semaphore* sem);
[[nodiscard]] bool ldsem_down_write(ld_semaphore* sem, long timeout);
void ldsem_up_read(ld_semaphore* sem);
void ldsem_up_write(ld_semaphore* sem);
constexpr long MAX_SCHEDULE_TIMEOUT_LDSEM = 0x7fffffffffffffffL;

// ---- Flip buffers ----

enum tty_flag : u8 {
	TTY_NORMAL = 0,
	TTY_BREAK = 1,
	TTY_FRAME = 2,
	TTY_PARITY = 3,
	TTY_OVERRUN = 4,
};

struct tty_buffer {
	union {
		tty_buffer* next; // chain link, null at the tail
		llist_link free;  // free-list link
	};
	u32 filled;	// producer
	u32 size;	// capacity in characters, multiple of 256
	u32 committed;	// visible to the consumer (release)
	u32 peeked;	// shown to the look-ahead
	u32 consumed;	// taken by the consumer
	bool has_flags; // a flag byte per character in the second half
};
// Characters (and with has_flags, flags) follow the record.

constexpr u32 TTYB_SMALL = 256;
constexpr u32 TTYB_ALIGN = 256;
constexpr u32 TTY_BUFFER_PAGE = 1792;
constexpr int TTYB_DEFAULT_LIMIT = 655360;

struct tty_bufhead {
	tty_buffer* head; // consumer side
	work_item work;	  // delivery
	mutex lock;	  // consumers and exclusive holders
	atomic_t priority;
	tty_buffer sentinel;
	llist_anchor free_list; // lock-free stack of 256-character buffers
	atomic_t bytes_in_use;
	int byte_limit;
	tty_buffer* tail; // producer side
};

// The consumer of a port's input.
struct port_input_client {
	size_t (*receive)(tty_port* port, const u8* chars, const u8* flags, size_t count);
	void (*peek_ahead)(tty_port* port, const u8* chars, const u8* flags, size_t count);
	void (*output_ready)(tty_port* port);
};
extern const port_input_client tty_port_default_client_ops;

int tty_buffer_request_room(tty_port* port, size_t size);
size_t tty_prepare_flip_string(tty_port* port, u8** chars, size_t size);
size_t __tty_insert_flip_string_flags(tty_port* port, const u8* chars, const u8* flags, bool flags_vary,
				      size_t size);
size_t __tty_insert_flip_char(tty_port* port, u8 ch, u8 flag);
void tty_flip_buffer_push(tty_port* port);
// Insert, commit and schedule in one step under the port's lock (pseudo
// terminals).
size_t tty_insert_flip_string_and_push_buffer(tty_port* port, const u8* chars, size_t size);
[[nodiscard]] unsigned int tty_buffer_space_avail(tty_port* port);
[[nodiscard]] int tty_buffer_set_limit(tty_port* port, int limit);
void tty_buffer_lock_exclusive(tty_port* port);
void tty_buffer_unlock_exclusive(tty_port* port);
size_t tty_ldisc_receive_buf(tty_ldisc* ld, const u8* chars, const u8* flags, size_t count);
void tty_buffer_init(tty_port* port);
void tty_buffer_free_all(tty_port* port);
void tty_buffer_flush(tty* tty, tty_ldisc* ld);
bool tty_buffer_restart_work(tty_port* port);
bool tty_buffer_cancel_work(tty_port* port);
void tty_buffer_flush_work(tty_port* port);

inline size_t tty_insert_flip_string(tty_port* port, const u8* chars, size_t size)
{
	static const u8 normal = TTY_NORMAL;
	return __tty_insert_flip_string_flags(port, chars, &normal, false, size);
}
inline size_t tty_insert_flip_string_fixed_flag(tty_port* port, const u8* chars, u8 flag, size_t size)
{
	return __tty_insert_flip_string_flags(port, chars, &flag, false, size);
}
inline size_t tty_insert_flip_string_flags(tty_port* port, const u8* chars, const u8* flags, size_t size)
{
	return __tty_insert_flip_string_flags(port, chars, flags, true, size);
}
size_t tty_insert_flip_char(tty_port* port, u8 ch, u8 flag);

// ---- Ports ----

struct port_hooks {
	bool (*has_carrier)(tty_port* port);
	void (*drive_dtr_rts)(tty_port* port, bool active);
	void (*shutdown)(tty_port* port);
	int (*activate)(tty_port* port, tty* tty);
	void (*release_memory)(tty_port* port);
};

// tty_port::flags
constexpr unsigned long ASYNC_HUP_NOTIFY = 0x1;
// tty_port::state_bits
enum : unsigned int {
	TTY_PORT_INITIALIZED = 0,
	TTY_PORT_ACTIVE = 2,
	TTY_PORT_KOPENED = 5,
};
constexpr u32 TTY_PORT_DRAIN_NONE = 65535;
constexpr unsigned int TTY_XMIT_SIZE = 4096; // one page

struct tty_port {
	tty_bufhead buf;
	struct tty* tty;	 // attached, counted; lock
	struct tty* itty;	 // back pointer while a tty exists on the line
	const port_hooks* ops;
	const port_input_client* input_client;
	spinlock_t lock; // tty, count, blocked_openers (interrupts off)
	int blocked_openers;
	int count;
	waitqueue_head open_wait;
	waitqueue_head delta_msr_wait;
	unsigned long flags;
	unsigned long state_bits;
	bool console;
	mutex port_mutex; // activate and shutdown
	mutex buf_mutex;  // tx_page
	u8* tx_page;
	kfifo_core tx_fifo; // 4096 bytes over tx_page
	u32 reopen_delay; // ticks
	u32 drain_limit;  // ticks; TTY_PORT_DRAIN_NONE skips
	int drain_factor;
	refcount_t refs;
	void* client_private;
};

void tty_port_init(tty_port* port);
void tty_port_destroy(tty_port* port);
void tty_port_put(tty_port* port);
inline tty_port* tty_port_get(tty_port* port)
{
	if (port && refcount_inc_not_zero(&port->refs))
		return port;
	return nullptr;
}
void tty_port_link_device(tty_port* port, tty_driver* driver, unsigned int index);
device* tty_port_register_device(tty_port* port, tty_driver* driver, unsigned int index, device* parent);
void tty_port_unregister_device(tty_port* port, tty_driver* driver, unsigned int index);
[[nodiscard]] int tty_port_alloc_xmit_buf(tty_port* port);
void tty_port_free_xmit_buf(tty_port* port);
[[nodiscard]] tty* tty_port_tty_get(tty_port* port);
void tty_port_tty_set(tty_port* port, tty* tty);
[[nodiscard]] int tty_port_install(tty_port* port, tty_driver* driver, tty* tty);
[[nodiscard]] int tty_port_open(tty_port* port, tty* tty, file* filp);
[[nodiscard]] int tty_port_block_til_ready(tty_port* port, tty* tty, file* filp);
void tty_port_close(tty_port* port, tty* tty, file* filp);
[[nodiscard]] int tty_port_close_start(tty_port* port, tty* tty, file* filp);
void tty_port_close_end(tty_port* port, tty* tty);
void tty_port_hangup(tty_port* port);
void __tty_port_tty_hangup(tty_port* port, bool check_clocal, bool async);
[[nodiscard]] bool tty_port_carrier_raised(tty_port* port);
void tty_port_raise_dtr_rts(tty_port* port);
void tty_port_lower_dtr_rts(tty_port* port);
void tty_port_tty_wakeup(tty_port* port);
inline bool tty_port_initialized(const tty_port* port) { return test_bit(TTY_PORT_INITIALIZED, &port->state_bits); }
inline void tty_port_set_initialized(tty_port* port, bool on)
{
	if (on)
		set_bit(TTY_PORT_INITIALIZED, &port->state_bits);
	else
		clear_bit(TTY_PORT_INITIALIZED, &port->state_bits);
}
inline void tty_port_set_active(tty_port* port, bool on)
{
	if (on)
		set_bit(TTY_PORT_ACTIVE, &port->state_bits);
	else
		clear_bit(TTY_PORT_ACTIVE, &port->state_bits);
}

// ---- Line disciplines ----

constexpr int NR_LDISCS = 31;
constexpr int N_TTY = 0;
constexpr int N_MOUSE = 2;
constexpr int N_NULL = 27;

struct discipline_ops {
	const char* name;
	int number;
	int (*open)(tty* tty);
	void (*close)(tty* tty);
	void (*drop_input)(tty* tty);
	ssize_t (*read)(tty* tty, file* filp, u8* buf, size_t nr, void** cookie, unsigned long offset);
	ssize_t (*write)(tty* tty, file* filp, const u8* buf, size_t nr);
	int (*ioctl)(tty* tty, unsigned int cmd, unsigned long arg);
	int (*ioctl32)(tty* tty, unsigned int cmd, unsigned long arg);
	void (*settings_changed)(tty* tty, const termios* old);
	unsigned int (*poll)(tty* tty, file* filp, void* wait);
	void (*hangup)(tty* tty);
	void (*receive)(tty* tty, const u8* chars, const u8* flags, size_t count);
	void (*output_ready)(tty* tty);
	void (*carrier_changed)(tty* tty, bool active);
	size_t (*receive_some)(tty* tty, const u8* chars, const u8* flags, size_t count);
	void (*peek_ahead)(tty* tty, const u8* chars, const u8* flags, size_t count);
	module* owner_module;
};

struct tty_ldisc {
	const discipline_ops* ops;
	struct tty* tty;
};

[[nodiscard]] int tty_register_ldisc(const discipline_ops* ops);
void tty_unregister_ldisc(const discipline_ops* ops);
[[nodiscard]] tty_ldisc* tty_ldisc_ref_wait(tty* tty);
[[nodiscard]] tty_ldisc* tty_ldisc_ref(tty* tty);
void tty_ldisc_deref(tty_ldisc* ld);
void tty_ldisc_flush(tty* tty);
[[nodiscard]] int tty_set_ldisc(tty* tty, int disc);
void n_tty_inherit_ops(discipline_ops* ops);
int n_tty_init();

// ---- Drivers ----

enum tty_driver_flag : unsigned long {
	tty_driver_registered = 0x01,
	tty_driver_fresh_settings = 0x02,
	tty_driver_raw_only = 0x04,
	tty_driver_own_nodes = 0x08,
	tty_driver_lookup_only = 0x10,
	tty_driver_timed_break = 0x20,
	tty_driver_one_cdev = 0x40,
	tty_driver_single_node = 0x80,
};

constexpr short TTY_DRIVER_KIND_CONSOLE = 2;
constexpr short TTY_DRIVER_KIND_PTY = 4;
constexpr short PTY_SUBKIND_MASTER = 1;
constexpr short PTY_SUBKIND_SLAVE = 2;

// The 80-byte counter record (serial counters; Part of the serial core).
struct serial_icounter {
	int cts, dsr, rng, dcd, rx, tx, frame, overrun, parity, brk, buf_overrun;
	int reserved[9];
};
// The 72-byte serial-settings record.
struct serial_struct {
	int type;
	int line;
	unsigned int port;
	int irq;
	int flags;
	int xmit_fifo_size;
	int custom_divisor;
	int baud_base;
	unsigned short close_delay;
	char io_type;
	char reserved_char[1];
	int hub6;
	unsigned short closing_wait;
	unsigned short closing_wait2;
	unsigned char* iomem_base;
	unsigned short iomem_reg_shift;
	unsigned int port_high;
	unsigned long iomap_base;
};
static_assert(sizeof(serial_icounter) == 80);
static_assert(sizeof(serial_struct) == 72);

struct tty_driver_ops {
	tty* (*lookup)(tty_driver* driver, file* filp, int index);
	int (*install)(tty_driver* driver, tty* tty);
	void (*remove)(tty_driver* driver, tty* tty);
	int (*open)(tty* tty, file* filp);
	void (*close)(tty* tty, file* filp);
	void (*shutdown)(tty* tty);
	void (*cleanup)(tty* tty);
	ssize_t (*write)(tty* tty, const u8* buf, size_t count);
	int (*write_one)(tty* tty, u8 ch);
	void (*push_output)(tty* tty);
	unsigned int (*room_left)(tty* tty);
	unsigned int (*queued_count)(tty* tty);
	int (*ioctl)(tty* tty, unsigned int cmd, unsigned long arg);
	long (*ioctl32)(tty* tty, unsigned int cmd, unsigned long arg);
	void (*settings_changed)(tty* tty, const termios* old);
	void (*throttle)(tty* tty);
	void (*unthrottle)(tty* tty);
	void (*stop)(tty* tty);
	void (*start)(tty* tty);
	void (*hangup)(tty* tty);
	int (*line_break)(tty* tty, int state);
	void (*drop_output)(tty* tty);
	int (*accept_discipline)(tty* tty, int disc);
	void (*discipline_changed)(tty* tty);
	void (*drain)(tty* tty, int timeout);
	void (*send_priority)(tty* tty, u8 ch);
	int (*get_modem_lines)(tty* tty);
	int (*set_modem_lines)(tty* tty, unsigned int set, unsigned int clear);
	int (*resize)(tty* tty, window_size* ws);
	int (*get_counters)(tty* tty, serial_icounter* icount);
	int (*get_line_info)(tty* tty, serial_struct* ss);
	int (*set_line_info)(tty* tty, serial_struct* ss);
	void (*describe_fd)(tty* tty, seq_file* m);
	int (*describe_driver)(seq_file* m, void* driver);
};

struct tty_driver {
	refcount_t refs;
	char_device** char_devices;
	module* owner_module;
	const char* long_name;
	const char* node_stem;
	int number_base;
	int major;
	int first_minor;
	unsigned int line_count;
	short kind;
	short subkind;
	termios initial_settings;
	unsigned long flags;
	void* proc_node;
	tty_driver* peer_driver;
	tty** line_table;
	tty_port** port_table;
	termios** saved_settings;
	void* private_data;
	const tty_driver_ops* ops;
	list_links list;
};

// ---- The tty record ----

enum tty_flag_bit : unsigned int {
	tty_input_held = 0,
	tty_io_failed = 1,
	tty_peer_closed = 2,
	tty_exclusive_use = 3,
	tty_wants_wakeup = 5,
	tty_disc_opened = 11,
	tty_slave_locked = 16,
	tty_big_writes = 17,
	tty_hung = 18,
	tty_hanging = 19,
	tty_disc_switching = 20,
	tty_disc_halted = 22,
};

// throttle_marker
constexpr int TTY_FLOW_NONE = 0, TTY_FLOW_THROTTLE = 1, TTY_FLOW_UNTHROTTLE = 2;

// Packet-mode status bits.
constexpr u8 TIOCPKT_DATA = 0x00, TIOCPKT_FLUSHREAD = 0x01, TIOCPKT_FLUSHWRITE = 0x02, TIOCPKT_STOP = 0x04,
	     TIOCPKT_START = 0x08, TIOCPKT_NOSTOP = 0x10, TIOCPKT_DOSTOP = 0x20, TIOCPKT_IOCTL = 0x40;

struct tty {
	refcount_t refs;
	int index;
	device* class_device;
	tty_driver* driver;
	tty_port* port;
	const tty_driver_ops* ops;
	tty_ldisc* discipline;
	ld_semaphore ldisc_sem;
	mutex atomic_write_lock;
	mutex legacy_mutex;
	mutex throttle_mutex;
	rw_semaphore termios_rwsem;
	mutex winsize_mutex;
	termios settings;
	termios locked_settings;
	char name[64];
	unsigned long flags;
	int count;
	unsigned int input_room;
	window_size winsize;
	spinlock_t flow_lock; // stopped, stopped_by_request (interrupts off)
	bool stopped;
	bool stopped_by_request;
	struct pid* pgrp;    // ctrl_lock
	struct pid* session; // ctrl_lock
	spinlock_t ctrl_lock;
	u8 packet_status;
	bool packet;
	bool stopped_by_hardware;
	bool closing;
	int throttle_marker;
	tty* link;
	list_links notify_list;
	waitqueue_head write_wait;
	waitqueue_head read_wait;
	work_item hangup_work;
	void* discipline_data;
	void* driver_private;
	spinlock_t files_lock;
	int write_buffer_size;
	u8* write_buffer;
	list_links tty_files;
	work_item sak_work;
	list_links session_link; // ttys with a session (controlling terminals)
};


// File-private record of a tty file.
struct tty_file_private {
	struct tty* tty;
	struct file* file;
	list_links list;
};

extern mutex tty_global_mutex;

[[nodiscard]] tty_driver* __tty_alloc_driver(unsigned int lines, module* owner, unsigned long flags);
[[nodiscard]] int tty_register_driver(tty_driver* driver);
void tty_unregister_driver(tty_driver* driver);
device* tty_register_device(tty_driver* driver, unsigned int index, device* parent);
void tty_unregister_device(tty_driver* driver, unsigned int index);
void tty_driver_kref_put(tty_driver* driver);
inline tty_driver* tty_driver_kref_get(tty_driver* d)
{
	refcount_inc(&d->refs);
	return d;
}
int tty_standard_install(tty_driver* driver, tty* tty);
void tty_init_termios(tty* tty);
void tty_save_termios(tty* tty);
[[nodiscard]] const char* tty_name(const tty* tty);
[[nodiscard]] const char* tty_driver_name(const tty* tty);
[[nodiscard]] u32 tty_devnum(const tty* tty);
[[nodiscard]] int tty_dev_name_to_number(const char* name, u32* number);
void tty_kref_put(tty* tty);
inline tty* tty_kref_get(tty* t)
{
	if (t)
		refcount_inc(&t->refs);
	return t;
}
void tty_lock(tty* tty);
[[nodiscard]] int tty_lock_interruptible(tty* tty);
void tty_unlock(tty* tty);
void tty_lock_slave(tty* tty);
void tty_unlock_slave(tty* tty);
void tty_release_struct(tty* tty, int idx);
int tty_put_char(tty* tty, u8 ch);
void tty_wakeup(tty* tty);
int tty_do_resize(tty* tty, window_size* ws);
int tty_get_icount(tty* tty, serial_icounter* icount);
int tty_get_tiocm(tty* tty);
unsigned int tty_chars_in_buffer(tty* tty);
unsigned int tty_write_room(tty* tty);
void tty_driver_flush_buffer(tty* tty);

// Core side.
[[nodiscard]] tty_driver* tty_find_driver(u32 device, file* filp, int* index);
[[nodiscard]] tty* tty_driver_lookup_tty(tty_driver* driver, file* filp, int idx);
[[nodiscard]] tty* tty_init_dev(tty_driver* driver, int idx);
[[nodiscard]] int tty_open_again(tty* tty);
void tty_destroy(tty* tty, int idx);

// Device files, hangup, flow.
void tty_hangup(tty* tty);
void tty_vhangup(tty* tty);
void tty_vhangup_session(tty* tty);
void tty_vhangup_self();
[[nodiscard]] bool tty_hung_up_p(const file* filp);
void do_SAK(tty* tty);
void stop_tty(tty* tty);
void start_tty(tty* tty);
void __stop_tty(tty* tty);
void __start_tty(tty* tty);
[[nodiscard]] tty* tty_kopen_exclusive(u32 device);
[[nodiscard]] tty* tty_kopen_shared(u32 device);
void tty_kclose(tty* tty);
// Kernel-side read and write through the discipline (what the file
// operations run; filp may be null for in-kernel users).
[[nodiscard]] ssize_t tty_kernel_read(tty* tty, file* filp, u8* buf, size_t count);
[[nodiscard]] ssize_t tty_kernel_write(tty* tty, file* filp, const u8* buf, size_t count);
[[nodiscard]] unsigned int tty_kernel_poll(tty* tty, file* filp, void* wait);
// The full close of one opener of tty: priv is its file-private record
// (linked into the tty's file list at open, freed here), null for an
// in-kernel opener.
int tty_release_file(tty* tty, tty_file_private* priv);
void tty_add_file(tty* tty, tty_file_private* priv);
void tty_del_file(tty_file_private* priv);

// The ioctl dispatch of every tty file.
long tty_ioctl_common(tty* tty, file* filp, unsigned int cmd, unsigned long arg);

// Settings (termios layer).
int tty_set_termios(tty* tty, const termios* new_termios);
void tty_encode_baud_rate(tty* tty, speed_t ibaud, speed_t obaud);
[[nodiscard]] speed_t tty_get_baud_rate(tty* tty);
int tty_mode_ioctl(tty* tty, unsigned int cmd, unsigned long arg);
int n_tty_ioctl_helper(tty* tty, unsigned int cmd, unsigned long arg);
int tty_perform_flush(tty* tty, unsigned long arg);
void tty_wait_until_sent(tty* tty, long timeout);
void tty_unthrottle(tty* tty);
[[nodiscard]] bool tty_hold_input_checked(tty* tty);
[[nodiscard]] bool tty_release_input_checked(tty* tty);
int tty_send_flow_char(tty* tty, u8 ch);

// Job control.
[[nodiscard]] int tty_check_change(tty* tty);
[[nodiscard]] int __tty_check_change(tty* tty, int sig);
[[nodiscard]] tty* get_current_tty();
[[nodiscard]] struct pid* tty_get_pgrp(tty* tty);
void tty_open_proc_set_tty(file* filp, tty* tty);
void session_clear_tty(struct pid* session);
int tty_signal_session_leader(tty* tty, bool exit_session);
void disassociate_ctty(bool on_exit);
void no_tty();
int tty_jobctrl_ioctl(tty* tty, struct tty* real_tty, file* filp, unsigned int cmd, unsigned long arg);
void tty_isig_signal(tty* tty, int sig);

inline bool tty_io_error(const tty* t) { return test_bit(tty_io_failed, &t->flags); }
inline bool tty_is_pty_master(const tty* t)
{
	return t->driver->kind == TTY_DRIVER_KIND_PTY && t->driver->subkind == PTY_SUBKIND_MASTER;
}
inline bool tty_throttled(const tty* t) { return test_bit(tty_input_held, &t->flags); }

// ioctl numbers used across the layers.
enum tty_ioctl_cmd : unsigned int {
	TCGETS = 0x5401,
	TCSETS = 0x5402,
	TCSETSW = 0x5403,
	TCSETSF = 0x5404,
	TCGETA = 0x5405,
	TCSETA = 0x5406,
	TCSETAW = 0x5407,
	TCSETAF = 0x5408,
	TCSBRK = 0x5409,
	TCXONC = 0x540A,
	TCFLSH = 0x540B,
	TIOCEXCL = 0x540C,
	TIOCNXCL = 0x540D,
	TIOCSCTTY = 0x540E,
	TIOCGPGRP = 0x540F,
	TIOCSPGRP = 0x5410,
	TIOCOUTQ = 0x5411,
	TIOCSTI = 0x5412,
	TIOCGWINSZ = 0x5413,
	TIOCSWINSZ = 0x5414,
	TIOCMGET = 0x5415,
	TIOCMBIS = 0x5416,
	TIOCMBIC = 0x5417,
	TIOCMSET = 0x5418,
	TIOCGSOFTCAR = 0x5419,
	TIOCSSOFTCAR = 0x541A,
	FIONREAD = 0x541B,
	TIOCCONS = 0x541D,
	TIOCGSERIAL = 0x541E,
	TIOCSSERIAL = 0x541F,
	TIOCPKT = 0x5420,
	TIOCNOTTY = 0x5422,
	TIOCSETD = 0x5423,
	TIOCGETD = 0x5424,
	TCSBRKP = 0x5425,
	TIOCSBRK = 0x5427,
	TIOCCBRK = 0x5428,
	TIOCGSID = 0x5429,
	TCGETS2 = 0x802C542A,
	TCSETS2 = 0x402C542B,
	TCSETSW2 = 0x402C542C,
	TCSETSF2 = 0x402C542D,
	TIOCGPTN = 0x80045430,
	TIOCSPTLCK = 0x40045431,
	TIOCGDEV = 0x80045432,
	TIOCSIG = 0x40045436,
	TIOCVHANGUP = 0x5437,
	TIOCGPKT = 0x80045438,
	TIOCGPTLCK = 0x80045439,
	TIOCGEXCL = 0x80045440,
	TIOCGPTPEER = 0x5441,
	TIOCGLCKTRMIOS = 0x5456,
	TIOCSLCKTRMIOS = 0x5457,
	TIOCGICOUNT = 0x545D,
};

// Flow-control arguments and flush selectors.
constexpr unsigned long TCOOFF = 0, TCOON = 1, TCIOFF = 2, TCION = 3;
constexpr unsigned long TCIFLUSH = 0, TCOFLUSH = 1, TCIOFLUSH = 2;

// Poll events.
constexpr unsigned int TTY_POLLIN = 0x1, TTY_POLLPRI = 0x2, TTY_POLLOUT = 0x4, TTY_POLLERR = 0x8,
		       TTY_POLLHUP = 0x10, TTY_POLLRDNORM = 0x40, TTY_POLLWRNORM = 0x100;

} // namespace tarvo
