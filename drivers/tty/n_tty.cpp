// n_tty, the default line discipline: canonical and non-canonical input
// with MIN/TIME, input mapping, editing with echo, signal characters,
// software flow control, break and parity handling, output processing
// with column tracking, throttling, and packet-mode status.
//
// The receive path (flip-buffer work, termios_rwsem read-held) produces
// into input_ring at in_head; the single reader (atomic_read_lock)
// consumes at in_tail. in_published, line_end and in_tail are published
// with release and read with acquire ordering. Echo bytes are added by the
// receive path without output_lock and consumed under it.
#include <tarvo/bitmap.h>
#include <tarvo/bug.h>
#include <tarvo/fcntl.h>
#include <tarvo/ctype.h>
#include <tarvo/find.h>
#include <tarvo/jiffies.h>
#include <tarvo/printk.h>
#include <tarvo/ratelimit.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/tty.h>

#include <asm/uaccess.h>

#include "tty_internal.h"

namespace tarvo {

namespace {

constexpr size_t N_TTY_BUF_SIZE = 4096;
constexpr size_t TTY_THRESHOLD_THROTTLE = 128;
constexpr size_t TTY_THRESHOLD_UNTHROTTLE = 128;
constexpr size_t ECHO_COMMIT_WATERMARK = 256;
constexpr size_t ECHO_BLOCK = 256;
constexpr size_t ECHO_DISCARD_WATERMARK = N_TTY_BUF_SIZE - (ECHO_BLOCK + 32);
constexpr size_t WAKEUP_CHARS = 256;

constexpr u8 ECHO_OP_START = 0xff;
constexpr u8 ECHO_OP_MOVE_BACK_COL = 0x80;
constexpr u8 ECHO_OP_SET_CANON_COL = 0x81;
constexpr u8 ECHO_OP_ERASE_TAB = 0x82;

constexpr int SIGINT = 2, SIGQUIT = 3, SIGTSTP = 20, SIGTTIN = 21;
constexpr u8 DISABLED_CHAR = 0;

struct n_tty_state {
	size_t in_head;
	size_t in_published;
	size_t line_end;
	size_t echo_in;
	size_t echo_ready;
	size_t echo_queued;
	unsigned long special_set[256 / BITS_PER_LONG];
	unsigned long overrun_report_time;
	int overrun_count;
	bool input_refused;
	bool literal_next;
	bool erase_open;
	bool raw_mode;
	bool fast_raw;
	bool line_mode;
	u8 input_ring[N_TTY_BUF_SIZE];
	unsigned long line_marks[N_TTY_BUF_SIZE / BITS_PER_LONG];
	u8 echo_ring[N_TTY_BUF_SIZE];
	size_t in_tail;
	size_t peeked_count;
	unsigned int column;
	unsigned int line_column;
	size_t echo_out;
	mutex atomic_read_lock;
	mutex output_lock;
};

n_tty_state* state_of(tty* tty) { return static_cast<n_tty_state*>(tty->discipline_data); }

// Settings tests.
bool I_(const tty* t, tcflag_t f) { return t->settings.c_iflag & f; }
bool O_(const tty* t, tcflag_t f) { return t->settings.c_oflag & f; }
bool L_(const tty* t, tcflag_t f) { return t->settings.c_lflag & f; }
u8 CC_(const tty* t, unsigned int i) { return t->settings.c_cc[i]; }

size_t smp_load(const size_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void smp_store(size_t* p, size_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

size_t read_cnt(const n_tty_state* ldata) { return ldata->in_head - ldata->in_tail; }
u8 read_buf(const n_tty_state* ldata, size_t i) { return ldata->input_ring[i & (N_TTY_BUF_SIZE - 1)]; }
u8* read_buf_addr(n_tty_state* ldata, size_t i) { return &ldata->input_ring[i & (N_TTY_BUF_SIZE - 1)]; }
u8 echo_buf(const n_tty_state* ldata, size_t i) { return ldata->echo_ring[i & (N_TTY_BUF_SIZE - 1)]; }
u8* echo_buf_addr(n_tty_state* ldata, size_t i) { return &ldata->echo_ring[i & (N_TTY_BUF_SIZE - 1)]; }

void put_tty_queue(u8 c, n_tty_state* ldata)
{
	*read_buf_addr(ldata, ldata->in_head) = c;
	ldata->in_head++;
}

bool is_continuation(u8 c, const tty* tty) { return I_(tty, IUTF8) && (c & 0xc0) == 0x80; }

constexpr int SIGIO = 29;

void kill_fasync_input(tty* tty) { kill_fasync(&tty->fasync, SIGIO, POLL_IN); }

void n_tty_kick_worker(tty* tty)
{
	n_tty_state* ldata = state_of(tty);
	if (ldata->input_refused) {
		ldata->input_refused = false;
		WARN_ONCE(tty->port->itty == nullptr, "scheduling with invalid itty\n");
		WARN_ONCE(test_bit(tty_disc_halted, &tty->flags), "scheduling buffer work for halted ldisc\n");
		tty_buffer_restart_work(tty->port);
	}
}

size_t chars_in_buffer(const tty* tty)
{
	const n_tty_state* ldata = state_of(const_cast<struct tty*>(tty));
	if (ldata->line_mode)
		return ldata->line_end - ldata->in_tail;
	return ldata->in_published - ldata->in_tail;
}

void n_tty_write_wakeup(tty* tty)
{
	clear_bit(tty_wants_wakeup, &tty->flags);
	kill_fasync(&tty->fasync, SIGIO, POLL_OUT);
}

void n_tty_check_throttle(tty* tty)
{
	n_tty_state* ldata = state_of(tty);
	// A full canonical buffer with no line in it must still take the newline.
	if (ldata->line_mode && ldata->line_end == ldata->in_tail)
		return;
	for (;;) {
		tty->throttle_marker = TTY_FLOW_THROTTLE;
		if (N_TTY_BUF_SIZE - read_cnt(ldata) >= TTY_THRESHOLD_THROTTLE)
			break;
		// Retry when a competing decision changed the marker.
		if (tty_hold_input_checked(tty))
			break;
	}
	tty->throttle_marker = TTY_FLOW_NONE;
}

void n_tty_check_unthrottle(tty* tty)
{
	if (tty->driver->kind == TTY_DRIVER_KIND_PTY) {
		if (chars_in_buffer(tty) > TTY_THRESHOLD_UNTHROTTLE)
			return;
		n_tty_kick_worker(tty);
		tty_wakeup(tty->link);
		return;
	}
	for (;;) {
		tty->throttle_marker = TTY_FLOW_UNTHROTTLE;
		if (chars_in_buffer(tty) > TTY_THRESHOLD_UNTHROTTLE)
			break;
		n_tty_kick_worker(tty);
		if (tty_release_input_checked(tty))
			break;
	}
	tty->throttle_marker = TTY_FLOW_NONE;
}

void reset_buffer_flags(n_tty_state* ldata)
{
	ldata->in_head = ldata->in_tail = ldata->in_published = 0;
	ldata->line_end = 0;
	ldata->erase_open = false;
	bitmap_zero(ldata->line_marks, N_TTY_BUF_SIZE);
	ldata->peeked_count = 0;
}

void n_tty_packet_mode_flush(tty* tty)
{
	if (tty->link->packet) {
		unsigned long flags;
		spin_lock_irqsave(&tty->ctrl_lock, flags);
		tty->packet_status |= TIOCPKT_FLUSHREAD;
		spin_unlock_irqrestore(&tty->ctrl_lock, flags);
		wake_up_interruptible(&tty->link->read_wait);
	}
}

void n_tty_flush_buffer(tty* tty)
{
	down_write(&tty->termios_rwsem);
	reset_buffer_flags(state_of(tty));
	n_tty_kick_worker(tty);
	if (tty->link)
		n_tty_packet_mode_flush(tty);
	up_write(&tty->termios_rwsem);
}

// ---- Output ----

// The cursor moves back one column, never before the first.
void column_back(n_tty_state* ldata)
{
	if (ldata->column > 0)
		ldata->column--;
}

// A printable byte takes a column unless it continues a UTF-8 character.
void column_forward(n_tty_state* ldata, tty* tty, u8 c)
{
	if (!is_continuation(c, tty))
		ldata->column++;
}

// Writes c with output processing; the bytes used, or -1 when it does not
// fit in space.
int do_output_char(u8 c, tty* tty, int space)
{
	n_tty_state* ldata = state_of(tty);
	if (!space)
		return -1;
	switch (c) {
	case '\n':
		if (O_(tty, ONLRET))
			ldata->column = 0;
		if (O_(tty, ONLCR)) {
			if (space < 2)
				return -1;
			ldata->line_column = ldata->column = 0;
			tty->ops->write(tty, reinterpret_cast<const u8*>("\r\n"), 2);
			return 2;
		}
		ldata->line_column = ldata->column;
		break;
	case '\r':
		if (O_(tty, ONOCR) && ldata->column == 0)
			return 0;
		if (O_(tty, OCRNL)) {
			c = '\n';
			if (O_(tty, ONLRET))
				ldata->line_column = ldata->column = 0;
			break;
		}
		ldata->line_column = ldata->column = 0;
		break;
	case '\t': {
		int spaces = 8 - (ldata->column & 7);
		if ((tty->settings.c_oflag & TABDLY) == TAB3) {
			if (space < spaces)
				return -1;
			ldata->column += static_cast<unsigned int>(spaces);
			tty->ops->write(tty, reinterpret_cast<const u8*>("        "), static_cast<size_t>(spaces));
			return spaces;
		}
		ldata->column += static_cast<unsigned int>(spaces);
		break;
	}
	case '\b':
		column_back(ldata);
		break;
	default:
		if (!iscntrl(c)) {
			if (O_(tty, OLCUC))
				c = static_cast<u8>(toupper(c));
			column_forward(ldata, tty, c);
		}
		break;
	}
	tty_put_char(tty, c);
	return 1;
}

int process_output(u8 c, tty* tty)
{
	n_tty_state* ldata = state_of(tty);
	mutex_lock(&ldata->output_lock);
	int space = static_cast<int>(tty_write_room(tty));
	int retval = do_output_char(c, tty, space);
	mutex_unlock(&ldata->output_lock);
	return retval < 0 ? -1 : 0;
}

ssize_t process_output_block(tty* tty, const u8* buf, size_t nr)
{
	n_tty_state* ldata = state_of(tty);
	mutex_lock(&ldata->output_lock);
	int space = static_cast<int>(tty_write_room(tty));
	if (space <= 0) {
		mutex_unlock(&ldata->output_lock);
		return space;
	}
	if (nr > static_cast<size_t>(space))
		nr = static_cast<size_t>(space);
	size_t i;
	for (i = 0; i < nr; i++) {
		u8 c = buf[i];
		bool stop = false;
		switch (c) {
		case '\n':
			if (O_(tty, ONLRET))
				ldata->column = 0;
			if (O_(tty, ONLCR))
				stop = true;
			else
				ldata->line_column = ldata->column;
			break;
		case '\r':
			if (O_(tty, ONOCR) && ldata->column == 0)
				stop = true;
			else if (O_(tty, OCRNL))
				stop = true;
			else
				ldata->line_column = ldata->column = 0;
			break;
		case '\t':
			stop = true;
			break;
		case '\b':
			column_back(ldata);
			break;
		default:
			if (!iscntrl(c)) {
				if (O_(tty, OLCUC))
					stop = true;
				else
					column_forward(ldata, tty, c);
			}
			break;
		}
		if (stop)
			break;
	}
	ssize_t written = tty->ops->write(tty, buf, i);
	mutex_unlock(&ldata->output_lock);
	return written;
}

// output_lock held; the space used.
size_t __process_echoes(tty* tty)
{
	n_tty_state* ldata = state_of(tty);
	size_t old_space = tty_write_room(tty);
	size_t space = old_space;
	size_t tail = ldata->echo_out;
	while (ldata->echo_ready - tail) {
		u8 c = echo_buf(ldata, tail);
		if (c == ECHO_OP_START) {
			if (ldata->echo_ready - tail < 2)
				break; // the rest of the operation is not committed yet
			u8 op = echo_buf(ldata, tail + 1);
			if (op == ECHO_OP_ERASE_TAB) {
				if (ldata->echo_ready - tail < 3)
					break;
				unsigned int num_chars = echo_buf(ldata, tail + 2);
				if (!(num_chars & 0x80))
					num_chars += ldata->line_column;
				unsigned int num_bs = 8 - (num_chars & 7);
				if (num_bs > space)
					break;
				space -= num_bs;
				while (num_bs--) {
					tty_put_char(tty, '\b');
					column_back(ldata);
				}
				tail += 3;
			} else if (op == ECHO_OP_SET_CANON_COL) {
				ldata->line_column = ldata->column;
				tail += 2;
			} else if (op == ECHO_OP_MOVE_BACK_COL) {
				column_back(ldata);
				tail += 2;
			} else if (op == ECHO_OP_START) {
				if (space < 1)
					break;
				tty_put_char(tty, ECHO_OP_START);
				ldata->column++;
				space--;
				tail += 2;
			} else {
				// A control character shown as ^X.
				if (space < 2)
					break;
				tty_put_char(tty, '^');
				tty_put_char(tty, static_cast<u8>(op ^ 0100));
				ldata->column += 2;
				space -= 2;
				tail += 2;
			}
		} else {
			if (O_(tty, OPOST)) {
				int retval = do_output_char(c, tty, static_cast<int>(space));
				if (retval < 0)
					break;
				space -= static_cast<size_t>(retval);
			} else {
				if (!space)
					break;
				tty_put_char(tty, c);
				space -= 1;
			}
			tail += 1;
		}
	}
	// Output lags too far: drop the oldest echoes, an operation as a unit.
	while (ldata->echo_ready > tail && ldata->echo_ready - tail >= ECHO_DISCARD_WATERMARK) {
		if (echo_buf(ldata, tail) == ECHO_OP_START) {
			if (echo_buf(ldata, tail + 1) == ECHO_OP_ERASE_TAB)
				tail += 3;
			else
				tail += 2;
		} else {
			tail++;
		}
	}
	ldata->echo_out = tail;
	return old_space - space;
}

// Output lock held: makes the echoes up to `ready` visible and hands them
// to the driver; the space used.
size_t echoes_out_locked(tty* tty, size_t ready)
{
	state_of(tty)->echo_ready = ready;
	return __process_echoes(tty);
}

void push_echoed(tty* tty, size_t echoed)
{
	if (echoed && tty->ops->push_output)
		tty->ops->push_output(tty);
}

// Echoes go out once a block's worth is committed.
void commit_echoes(tty* tty)
{
	n_tty_state* ldata = state_of(tty);
	mutex_lock(&ldata->output_lock);
	size_t head = ldata->echo_in;
	ldata->echo_queued = head;
	size_t old = ldata->echo_ready - ldata->echo_out;
	size_t nr = head - ldata->echo_out;
	size_t echoed = 0;
	if (nr >= ECHO_COMMIT_WATERMARK && nr % ECHO_BLOCK >= old % ECHO_BLOCK)
		echoed = echoes_out_locked(tty, head);
	mutex_unlock(&ldata->output_lock);
	push_echoed(tty, echoed);
}

void process_echoes(tty* tty)
{
	n_tty_state* ldata = state_of(tty);
	if (ldata->echo_queued == ldata->echo_out)
		return;
	mutex_lock(&ldata->output_lock);
	size_t echoed = echoes_out_locked(tty, ldata->echo_queued);
	mutex_unlock(&ldata->output_lock);
	push_echoed(tty, echoed);
}

void flush_echoes(tty* tty)
{
	n_tty_state* ldata = state_of(tty);
	if ((!L_(tty, ECHO) && !L_(tty, ECHONL)) || ldata->echo_ready == ldata->echo_in)
		return;
	mutex_lock(&ldata->output_lock);
	(void)echoes_out_locked(tty, ldata->echo_in);
	mutex_unlock(&ldata->output_lock);
}

void add_echo_byte(u8 c, n_tty_state* ldata)
{
	*echo_buf_addr(ldata, ldata->echo_in) = c;
	__atomic_store_n(&ldata->echo_in, ldata->echo_in + 1, __ATOMIC_RELEASE);
}

void echo_move_back_col(n_tty_state* ldata)
{
	add_echo_byte(ECHO_OP_START, ldata);
	add_echo_byte(ECHO_OP_MOVE_BACK_COL, ldata);
}

void echo_set_canon_col(n_tty_state* ldata)
{
	add_echo_byte(ECHO_OP_START, ldata);
	add_echo_byte(ECHO_OP_SET_CANON_COL, ldata);
}

void echo_erase_tab(unsigned int num_chars, bool after_tab, n_tty_state* ldata)
{
	add_echo_byte(ECHO_OP_START, ldata);
	add_echo_byte(ECHO_OP_ERASE_TAB, ldata);
	num_chars &= 7;
	if (after_tab)
		num_chars |= 0x80;
	add_echo_byte(static_cast<u8>(num_chars), ldata);
}

void echo_char_raw(u8 c, n_tty_state* ldata)
{
	if (c == ECHO_OP_START) {
		add_echo_byte(ECHO_OP_START, ldata);
		add_echo_byte(ECHO_OP_START, ldata);
	} else {
		add_echo_byte(c, ldata);
	}
}

void echo_char(u8 c, const tty* tty)
{
	n_tty_state* ldata = state_of(const_cast<struct tty*>(tty));
	if (c == ECHO_OP_START) {
		add_echo_byte(ECHO_OP_START, ldata);
		add_echo_byte(ECHO_OP_START, ldata);
	} else {
		if (L_(tty, ECHOCTL) && iscntrl(c) && c != '\t')
			add_echo_byte(ECHO_OP_START, ldata);
		add_echo_byte(c, ldata);
	}
}

void finish_erasing(n_tty_state* ldata)
{
	if (ldata->erase_open) {
		echo_char_raw('/', ldata);
		ldata->erase_open = false;
	}
}

// ---- Input editing ----

void eraser(u8 c, tty* tty)
{
	n_tty_state* ldata = state_of(tty);
	enum { ERASE, WERASE, KILL } kill_type;
	if (ldata->in_head == ldata->line_end)
		return;
	if (c == CC_(tty, VERASE)) {
		kill_type = ERASE;
	} else if (c == CC_(tty, VWERASE)) {
		kill_type = WERASE;
	} else {
		if (!L_(tty, ECHO)) {
			ldata->in_head = ldata->line_end;
			return;
		}
		if (!L_(tty, ECHOK) || !L_(tty, ECHOKE) || !L_(tty, ECHOE)) {
			ldata->in_head = ldata->line_end;
			finish_erasing(ldata);
			echo_char(c, tty);
			if (L_(tty, ECHOK))
				echo_char_raw('\n', ldata);
			return;
		}
		kill_type = KILL;
	}

	bool seen_alnums = false;
	while (ldata->in_head != ldata->line_end) {
		size_t head = ldata->in_head;
		u8 ch;
		// Step back over one (possibly multi-byte) character.
		do {
			head--;
			ch = read_buf(ldata, head);
		} while (is_continuation(ch, tty) && head != ldata->line_end);
		if (is_continuation(ch, tty))
			break; // only continuation bytes remain

		if (kill_type == WERASE) {
			if (isalnum(ch) || ch == '_')
				seen_alnums = true;
			else if (seen_alnums)
				break;
		}
		size_t cnt = ldata->in_head - head;
		ldata->in_head = head;
		if (L_(tty, ECHO)) {
			if (L_(tty, ECHOPRT)) {
				if (!ldata->erase_open) {
					echo_char_raw('\\', ldata);
					ldata->erase_open = true;
				}
				echo_char(ch, tty);
				while (--cnt > 0) {
					head++;
					echo_char_raw(read_buf(ldata, head), ldata);
					echo_move_back_col(ldata);
				}
			} else if (kill_type == ERASE && !L_(tty, ECHOE)) {
				echo_char(CC_(tty, VERASE), tty);
			} else if (ch == '\t') {
				unsigned int num_chars = 0;
				bool after_tab = false;
				size_t tail = ldata->in_head;
				// Columns since the line start or the previous tab.
				while (tail != ldata->line_end) {
					tail--;
					u8 c2 = read_buf(ldata, tail);
					if (c2 == '\t') {
						after_tab = true;
						break;
					} else if (iscntrl(c2)) {
						if (L_(tty, ECHOCTL))
							num_chars += 2;
					} else if (!is_continuation(c2, tty)) {
						num_chars++;
					}
				}
				echo_erase_tab(num_chars, after_tab, ldata);
			} else {
				if (iscntrl(ch) && L_(tty, ECHOCTL)) {
					echo_char_raw('\b', ldata);
					echo_char_raw(' ', ldata);
					echo_char_raw('\b', ldata);
				}
				if (!iscntrl(ch) || L_(tty, ECHOCTL)) {
					echo_char_raw('\b', ldata);
					echo_char_raw(' ', ldata);
					echo_char_raw('\b', ldata);
				}
			}
		}
		if (kill_type == ERASE)
			break;
	}
	if (ldata->in_head == ldata->line_end && L_(tty, ECHO))
		finish_erasing(ldata);
}

void isig_send(int sig, tty* tty)
{
	if (L_(tty, NOFLSH)) {
		tty_isig_signal(tty, sig);
		return;
	}
	// Flush everything with the settings write-held.
	up_read(&tty->termios_rwsem);
	down_write(&tty->termios_rwsem);
	tty_isig_signal(tty, sig);
	n_tty_state* ldata = state_of(tty);
	mutex_lock(&ldata->output_lock);
	ldata->echo_in = ldata->echo_out = 0;
	ldata->echo_queued = ldata->echo_ready = 0;
	tty_driver_flush_buffer(tty);
	reset_buffer_flags(ldata);
	if (tty->link)
		n_tty_packet_mode_flush(tty);
	mutex_unlock(&ldata->output_lock);
	up_write(&tty->termios_rwsem);
	down_read(&tty->termios_rwsem);
}

void n_tty_receive_signal_char(tty* tty, int signal, u8 c)
{
	isig_send(signal, tty);
	if (I_(tty, IXON))
		start_tty(tty);
	if (L_(tty, ECHO)) {
		echo_char(c, tty);
		commit_echoes(tty);
	} else {
		process_echoes(tty);
	}
}

void n_tty_receive_break(tty* tty)
{
	n_tty_state* ldata = state_of(tty);
	if (I_(tty, IGNBRK))
		return;
	if (I_(tty, BRKINT)) {
		isig_send(SIGINT, tty);
		return;
	}
	if (I_(tty, PARMRK)) {
		put_tty_queue(0xff, ldata);
		put_tty_queue('\0', ldata);
	}
	put_tty_queue('\0', ldata);
}

void n_tty_receive_overrun(tty* tty)
{
	n_tty_state* ldata = state_of(tty);
	ldata->overrun_count++;
	if (time_after(jiffies, ldata->overrun_report_time + 100)) {
		pr_warn("%s %s: %u input overrun(s)\n", tty_driver_name(tty), tty_name(tty),
			static_cast<unsigned int>(ldata->overrun_count));
		ldata->overrun_report_time = jiffies;
		ldata->overrun_count = 0;
	}
}

void n_tty_receive_parity_error(tty* tty, u8 c)
{
	n_tty_state* ldata = state_of(tty);
	if (I_(tty, INPCK)) {
		if (I_(tty, IGNPAR))
			return;
		if (I_(tty, PARMRK)) {
			put_tty_queue(0xff, ldata);
			put_tty_queue('\0', ldata);
			put_tty_queue(c, ldata);
		} else {
			put_tty_queue('\0', ldata);
		}
	} else {
		put_tty_queue(c, ldata);
	}
}

void n_tty_receive_char_flagged(tty* tty, u8 c, u8 flag)
{
	switch (flag) {
	case TTY_BREAK:
		n_tty_receive_break(tty);
		break;
	case TTY_PARITY:
	case TTY_FRAME:
		n_tty_receive_parity_error(tty, c);
		break;
	case TTY_OVERRUN:
		n_tty_receive_overrun(tty);
		break;
	default:
		pr_err("%s %s: unknown flag %u\n", tty_driver_name(tty), tty_name(tty), static_cast<unsigned int>(flag));
		break;
	}
}

void restart_on_ixany(tty* tty)
{
	if (tty->stopped && !tty->stopped_by_request && I_(tty, IXON) && I_(tty, IXANY)) {
		start_tty(tty);
		process_echoes(tty);
	}
}

void n_tty_receive_char(tty* tty, u8 c)
{
	n_tty_state* ldata = state_of(tty);
	restart_on_ixany(tty);
	if (L_(tty, ECHO)) {
		finish_erasing(ldata);
		if (ldata->line_mode && ldata->in_head == ldata->line_end)
			echo_set_canon_col(ldata);
		echo_char(c, tty);
		commit_echoes(tty);
	}
	if (c == 0xff && I_(tty, PARMRK))
		put_tty_queue(c, ldata);
	put_tty_queue(c, ldata);
}

// Flow-control characters; true when c was one (and consumed).
bool n_tty_receive_char_flow_ctrl(tty* tty, u8 c, bool lookahead_done)
{
	if (c == CC_(tty, VSTART)) {
		if (!lookahead_done) {
			start_tty(tty);
			process_echoes(tty);
		}
		return true;
	}
	if (c == CC_(tty, VSTOP)) {
		if (!lookahead_done)
			stop_tty(tty);
		return true;
	}
	return false;
}

void terminate_line(tty* tty, u8 c)
{
	n_tty_state* ldata = state_of(tty);
	set_bit(ldata->in_head & (N_TTY_BUF_SIZE - 1), ldata->line_marks);
	put_tty_queue(c, ldata);
	smp_store(&ldata->line_end, ldata->in_head);
	kill_fasync_input(tty);
	wake_up_interruptible_all(&tty->read_wait);
}

// Returns true when c was consumed.
bool n_tty_receive_char_special(tty* tty, u8 c, bool lookahead_done)
{
	n_tty_state* ldata = state_of(tty);

	if (I_(tty, IXON) && n_tty_receive_char_flow_ctrl(tty, c, lookahead_done))
		return true;

	if (L_(tty, ISIG)) {
		if (c == CC_(tty, VINTR)) {
			n_tty_receive_signal_char(tty, SIGINT, c);
			return true;
		}
		if (c == CC_(tty, VQUIT)) {
			n_tty_receive_signal_char(tty, SIGQUIT, c);
			return true;
		}
		if (c == CC_(tty, VSUSP)) {
			n_tty_receive_signal_char(tty, SIGTSTP, c);
			return true;
		}
	}

	restart_on_ixany(tty);

	if (c == '\r') {
		if (I_(tty, IGNCR))
			return true;
		if (I_(tty, ICRNL))
			c = '\n';
	} else if (c == '\n' && I_(tty, INLCR)) {
		c = '\r';
	}

	if (ldata->line_mode) {
		if (c == CC_(tty, VERASE) || c == CC_(tty, VKILL) || (c == CC_(tty, VWERASE) && L_(tty, IEXTEN))) {
			eraser(c, tty);
			commit_echoes(tty);
			return true;
		}
		if (c == CC_(tty, VLNEXT) && L_(tty, IEXTEN)) {
			ldata->literal_next = true;
			if (L_(tty, ECHO)) {
				finish_erasing(ldata);
				if (L_(tty, ECHOCTL)) {
					echo_char_raw('^', ldata);
					echo_char_raw('\b', ldata);
					commit_echoes(tty);
				}
			}
			return true;
		}
		if (c == CC_(tty, VREPRINT) && L_(tty, ECHO) && L_(tty, IEXTEN)) {
			finish_erasing(ldata);
			echo_char(c, tty);
			echo_char_raw('\n', ldata);
			for (size_t tail = ldata->line_end; tail != ldata->in_head; tail++)
				echo_char(read_buf(ldata, tail), tty);
			commit_echoes(tty);
			return true;
		}
		if (c == '\n') {
			if (L_(tty, ECHO) || L_(tty, ECHONL)) {
				echo_char_raw('\n', ldata);
				commit_echoes(tty);
			}
			terminate_line(tty, c);
			return true;
		}
		if (c == CC_(tty, VEOF)) {
			terminate_line(tty, DISABLED_CHAR);
			return true;
		}
		if (c == CC_(tty, VEOL) || (c == CC_(tty, VEOL2) && L_(tty, IEXTEN))) {
			if (L_(tty, ECHO)) {
				if (ldata->in_head == ldata->line_end)
					echo_set_canon_col(ldata);
				echo_char(c, tty);
				commit_echoes(tty);
			}
			if (c == 0xff && I_(tty, PARMRK))
				put_tty_queue(c, ldata);
			terminate_line(tty, c);
			return true;
		}
	}

	if (L_(tty, ECHO)) {
		finish_erasing(ldata);
		if (c == '\n') {
			echo_char_raw('\n', ldata);
		} else {
			if (ldata->line_mode && ldata->in_head == ldata->line_end)
				echo_set_canon_col(ldata);
			echo_char(c, tty);
		}
		commit_echoes(tty);
	}
	if (c == 0xff && I_(tty, PARMRK))
		put_tty_queue(c, ldata);
	put_tty_queue(c, ldata);
	return true;
}

u8 map_input(tty* tty, u8 c)
{
	if (I_(tty, ISTRIP))
		c &= 0x7f;
	if (I_(tty, IUCLC) && L_(tty, IEXTEN))
		c = static_cast<u8>(tolower(c));
	return c;
}

void n_tty_receive_char_lnext(tty* tty, u8 c, u8 flag)
{
	state_of(tty)->literal_next = false;
	if (flag == TTY_NORMAL)
		n_tty_receive_char(tty, map_input(tty, c));
	else
		n_tty_receive_char_flagged(tty, c, flag);
}

void n_tty_receive_char_closing(tty* tty, u8 c, bool lookahead_done)
{
	c = map_input(tty, c);
	if (I_(tty, IXON)) {
		if (!n_tty_receive_char_flow_ctrl(tty, c, lookahead_done) && tty->stopped &&
		    !tty->stopped_by_request && I_(tty, IXANY) && c != CC_(tty, VINTR) && c != CC_(tty, VQUIT) &&
		    c != CC_(tty, VSUSP)) {
			start_tty(tty);
			process_echoes(tty);
		}
	}
}

void receive_buf_real_raw(tty* tty, const u8* cp, size_t n)
{
	n_tty_state* ldata = state_of(tty);
	size_t head = ldata->in_head & (N_TTY_BUF_SIZE - 1);
	size_t first = N_TTY_BUF_SIZE - head < n ? N_TTY_BUF_SIZE - head : n;
	memcpy(read_buf_addr(ldata, head), cp, first);
	ldata->in_head += first;
	if (n > first) {
		memcpy(read_buf_addr(ldata, ldata->in_head), cp + first, n - first);
		ldata->in_head += n - first;
	}
}

void receive_buf_raw(tty* tty, const u8* cp, const u8* fp, size_t count)
{
	n_tty_state* ldata = state_of(tty);
	for (size_t i = 0; i < count; i++) {
		u8 flag = fp ? fp[i] : static_cast<u8>(TTY_NORMAL);
		if (flag == TTY_NORMAL)
			put_tty_queue(cp[i], ldata);
		else
			n_tty_receive_char_flagged(tty, cp[i], flag);
	}
}

void receive_buf_closing(tty* tty, const u8* cp, const u8* fp, size_t count, bool lookahead_done)
{
	for (size_t i = 0; i < count; i++) {
		u8 flag = fp ? fp[i] : static_cast<u8>(TTY_NORMAL);
		if (flag == TTY_NORMAL)
			n_tty_receive_char_closing(tty, cp[i], lookahead_done);
	}
}

void receive_buf_standard(tty* tty, const u8* cp, const u8* fp, size_t count, bool lookahead_done)
{
	n_tty_state* ldata = state_of(tty);
	for (size_t i = 0; i < count; i++) {
		u8 c = cp[i];
		u8 flag = fp ? fp[i] : static_cast<u8>(TTY_NORMAL);

		if (ldata->literal_next) {
			n_tty_receive_char_lnext(tty, c, flag);
			continue;
		}
		if (flag != TTY_NORMAL) {
			n_tty_receive_char_flagged(tty, c, flag);
			continue;
		}
		c = map_input(tty, c);
		if (L_(tty, EXTPROC)) {
			put_tty_queue(c, ldata);
			continue;
		}
		if (!test_bit(c, ldata->special_set)) {
			n_tty_receive_char(tty, c);
			continue;
		}
		n_tty_receive_char_special(tty, c, lookahead_done);
	}
}

void __receive_buf(tty* tty, const u8* cp, const u8* fp, size_t count)
{
	n_tty_state* ldata = state_of(tty);
	size_t la_count = ldata->peeked_count < count ? ldata->peeked_count : count;

	if (ldata->fast_raw) {
		receive_buf_real_raw(tty, cp, count);
	} else if (ldata->raw_mode || (L_(tty, EXTPROC) && !I_(tty, ISTRIP) && !(I_(tty, IUCLC) && L_(tty, IEXTEN)))) {
		receive_buf_raw(tty, cp, fp, count);
	} else if (tty->closing && !L_(tty, EXTPROC)) {
		if (la_count > 0)
			receive_buf_closing(tty, cp, fp, la_count, true);
		if (count > la_count)
			receive_buf_closing(tty, cp + la_count, fp ? fp + la_count : nullptr, count - la_count, false);
	} else {
		if (la_count > 0)
			receive_buf_standard(tty, cp, fp, la_count, true);
		if (count > la_count)
			receive_buf_standard(tty, cp + la_count, fp ? fp + la_count : nullptr, count - la_count,
					     false);
		flush_echoes(tty);
		if (tty->ops->push_output)
			tty->ops->push_output(tty);
	}
	ldata->peeked_count -= la_count;
}

size_t n_tty_receive_buf_common(tty* tty, const u8* cp, const u8* fp, size_t count, bool flow)
{
	n_tty_state* ldata = state_of(tty);
	size_t rcvd = 0;
	ssize_t room = 0;
	bool overflow = false;

	down_read(&tty->termios_rwsem);
	do {
		size_t tail = smp_load(&ldata->in_tail);
		room = static_cast<ssize_t>(N_TTY_BUF_SIZE - (ldata->in_head - tail));
		if (I_(tty, PARMRK))
			room = (room + 2) / 3;
		room--;
		if (room <= 0) {
			overflow = ldata->line_mode && ldata->line_end == tail;
			if (overflow && room < 0)
				ldata->in_head--; // drop the newest to keep room for the newline
			room = overflow;
			if (flow)
				ldata->input_refused = room == 0;
		} else {
			overflow = false;
		}
		size_t n = count < static_cast<size_t>(room) ? count : static_cast<size_t>(room);
		if (!n)
			break;

		if (!overflow || !fp || *fp != TTY_PARITY)
			__receive_buf(tty, cp, fp, n);

		if (!ldata->line_mode || L_(tty, EXTPROC)) {
			smp_store(&ldata->in_published, ldata->in_head);
			if (read_cnt(ldata)) {
				kill_fasync_input(tty);
				wake_up_interruptible_all(&tty->read_wait);
			}
		}

		cp += n;
		if (fp)
			fp += n;
		count -= n;
		rcvd += n;
	} while (!test_bit(tty_disc_switching, &tty->flags));

	tty->input_room = room > 0 ? static_cast<unsigned int>(room) : 0;

	if (tty->driver->kind == TTY_DRIVER_KIND_PTY) {
		if (overflow) {
			tty->throttle_marker = TTY_FLOW_UNTHROTTLE;
			(void)tty_release_input_checked(tty);
			tty->throttle_marker = TTY_FLOW_NONE;
		}
	} else {
		n_tty_check_throttle(tty);
	}

	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (ldata->input_refused && !chars_in_buffer(tty))
		n_tty_kick_worker(tty);
	up_read(&tty->termios_rwsem);
	return rcvd;
}

void n_tty_receive_buf(tty* tty, const u8* cp, const u8* fp, size_t count)
{
	n_tty_receive_buf_common(tty, cp, fp, count, false);
}

size_t n_tty_receive_buf2(tty* tty, const u8* cp, const u8* fp, size_t count)
{
	return n_tty_receive_buf_common(tty, cp, fp, count, true);
}

void n_tty_lookahead_flow_ctrl(tty* tty, const u8* cp, const u8* fp, size_t count)
{
	n_tty_state* ldata = state_of(tty);
	ldata->peeked_count += count;
	if (!I_(tty, IXON))
		return;
	for (size_t i = 0; i < count; i++) {
		u8 flag = fp ? fp[i] : static_cast<u8>(TTY_NORMAL);
		if (flag == TTY_NORMAL)
			n_tty_receive_char_flow_ctrl(tty, cp[i], false);
	}
}

// ---- Settings ----

void n_tty_set_termios(tty* tty, const termios* old)
{
	n_tty_state* ldata = state_of(tty);

	if (!old || (old->c_lflag ^ tty->settings.c_lflag) & (ICANON | EXTPROC)) {
		bitmap_zero(ldata->line_marks, N_TTY_BUF_SIZE);
		ldata->line_end = ldata->in_tail;
		if (!L_(tty, ICANON) || !read_cnt(ldata)) {
			ldata->line_end = ldata->in_tail;
		} else {
			set_bit((ldata->in_head - 1) & (N_TTY_BUF_SIZE - 1), ldata->line_marks);
			ldata->line_end = ldata->in_head;
		}
		ldata->in_published = ldata->in_head;
		ldata->erase_open = false;
		ldata->literal_next = false;
	}

	ldata->line_mode = L_(tty, ICANON);

	if (I_(tty, ISTRIP) || I_(tty, IUCLC) || I_(tty, IGNCR) || I_(tty, ICRNL) || I_(tty, INLCR) ||
	    L_(tty, ICANON) || I_(tty, IXON) || L_(tty, ISIG) || L_(tty, ECHO) || I_(tty, PARMRK)) {
		bitmap_zero(ldata->special_set, 256);
		if (I_(tty, IGNCR) || I_(tty, ICRNL))
			set_bit('\r', ldata->special_set);
		if (I_(tty, INLCR))
			set_bit('\n', ldata->special_set);
		if (L_(tty, ICANON)) {
			set_bit(CC_(tty, VERASE), ldata->special_set);
			set_bit(CC_(tty, VKILL), ldata->special_set);
			set_bit(CC_(tty, VEOF), ldata->special_set);
			set_bit('\n', ldata->special_set);
			set_bit(CC_(tty, VEOL), ldata->special_set);
			if (L_(tty, IEXTEN)) {
				set_bit(CC_(tty, VWERASE), ldata->special_set);
				set_bit(CC_(tty, VLNEXT), ldata->special_set);
				set_bit(CC_(tty, VEOL2), ldata->special_set);
				if (L_(tty, ECHO))
					set_bit(CC_(tty, VREPRINT), ldata->special_set);
			}
		}
		if (I_(tty, IXON)) {
			set_bit(CC_(tty, VSTART), ldata->special_set);
			set_bit(CC_(tty, VSTOP), ldata->special_set);
		}
		if (L_(tty, ISIG)) {
			set_bit(CC_(tty, VINTR), ldata->special_set);
			set_bit(CC_(tty, VQUIT), ldata->special_set);
			set_bit(CC_(tty, VSUSP), ldata->special_set);
		}
		clear_bit(DISABLED_CHAR, ldata->special_set);
		ldata->raw_mode = false;
		ldata->fast_raw = false;
	} else {
		ldata->raw_mode = true;
		ldata->fast_raw = (I_(tty, IGNBRK) || (!I_(tty, BRKINT) && !I_(tty, PARMRK))) &&
				  (I_(tty, IGNPAR) || !I_(tty, INPCK)) && (tty->driver->flags & tty_driver_raw_only);
	}

	if (old && !I_(tty, IXON) && (old->c_iflag & IXON) && !tty->stopped_by_request) {
		start_tty(tty);
		process_echoes(tty);
	}
	wake_up_interruptible_all(&tty->write_wait);
	wake_up_interruptible_all(&tty->read_wait);
}

void n_tty_close(tty* tty)
{
	if (tty->link)
		n_tty_packet_mode_flush(tty);
	down_write(&tty->termios_rwsem);
	kfree(tty->discipline_data);
	tty->discipline_data = nullptr;
	up_write(&tty->termios_rwsem);
}

int n_tty_open(tty* tty)
{
	n_tty_state* ldata = static_cast<n_tty_state*>(kzalloc(sizeof(n_tty_state), GFP_KERNEL));
	if (!ldata)
		return -ENOMEM;
	ldata->overrun_report_time = jiffies;
	mutex_init(&ldata->atomic_read_lock);
	mutex_init(&ldata->output_lock);
	tty->discipline_data = ldata;
	tty->closing = false;
	clear_bit(tty_disc_halted, &tty->flags);
	n_tty_set_termios(tty, nullptr);
	tty_unthrottle(tty);
	return 0;
}

// ---- Reading ----

bool input_available_p(tty* tty, size_t poll)
{
	n_tty_state* ldata = state_of(tty);
	size_t amt = poll && !CC_(tty, VTIME) && CC_(tty, VMIN) ? CC_(tty, VMIN) : 1;
	if (ldata->line_mode && !L_(tty, EXTPROC))
		return smp_load(&ldata->line_end) != ldata->in_tail;
	return smp_load(&ldata->in_published) - ldata->in_tail >= amt;
}

// Copies raw input; true when more remains.
bool copy_from_read_buf(const tty* tty, u8** kbp, size_t* nr)
{
	n_tty_state* ldata = state_of(const_cast<struct tty*>(tty));
	size_t head = smp_load(&ldata->in_published);
	size_t tail = ldata->in_tail & (N_TTY_BUF_SIZE - 1);
	size_t n = head - ldata->in_tail;
	if (n > N_TTY_BUF_SIZE - tail)
		n = N_TTY_BUF_SIZE - tail;
	if (n > *nr)
		n = *nr;
	if (n) {
		u8* from = read_buf_addr(ldata, tail);
		memcpy(*kbp, from, n);
		bool is_eof = n == 1 && *from == CC_(tty, VEOF);
		if (L_(tty, ICANON) && !L_(tty, ECHO))
			memset(from, 0, n);
		smp_store(&ldata->in_tail, ldata->in_tail + n);
		// A lone end-of-file from external editing is a zero-length read.
		if (L_(tty, EXTPROC) && ldata->line_mode && is_eof && head == ldata->in_tail)
			return false;
		*kbp += n;
		*nr -= n;
		return head != ldata->in_tail;
	}
	return false;
}

void tty_copy(const tty* tty, void* to, size_t tail, size_t n)
{
	n_tty_state* ldata = state_of(const_cast<struct tty*>(tty));
	size_t size = N_TTY_BUF_SIZE - tail;
	u8* from = read_buf_addr(ldata, tail);
	if (n > size) {
		memcpy(to, from, size);
		if (L_(tty, ICANON) && !L_(tty, ECHO))
			memset(from, 0, size);
		to = static_cast<u8*>(to) + size;
		n -= size;
		from = ldata->input_ring;
	}
	memcpy(to, from, n);
	if (L_(tty, ICANON) && !L_(tty, ECHO))
		memset(from, 0, n);
}

// Copies up to the next line terminator; true when more of the line remains.
bool canon_copy_from_read_buf(const tty* tty, u8** kbp, size_t* nr)
{
	n_tty_state* ldata = state_of(const_cast<struct tty*>(tty));
	if (!*nr)
		return false;
	size_t canon_head = smp_load(&ldata->line_end);
	size_t n = canon_head - ldata->in_tail;
	if (n > *nr)
		n = *nr;
	size_t tail = ldata->in_tail & (N_TTY_BUF_SIZE - 1);
	size_t size = tail + n < N_TTY_BUF_SIZE ? tail + n : N_TTY_BUF_SIZE;

	size_t eol = find_next_bit(ldata->line_marks, size, tail);
	size_t wrapped = n - (size - tail);
	bool found;
	if (eol == N_TTY_BUF_SIZE && wrapped) {
		// Not before the end of the ring: look in the wrapped part.
		eol = find_next_bit(ldata->line_marks, wrapped, 0);
		found = eol != wrapped;
	} else {
		found = eol != size;
	}
	n = (eol - tail) & (N_TTY_BUF_SIZE - 1);
	if (!found)
		n = (size - tail) + wrapped;
	size_t c = n + found;
	// The terminator is delivered unless it is an end-of-file marker.
	if (!found || read_buf(ldata, eol) != DISABLED_CHAR)
		n = c;

	tty_copy(tty, *kbp, tail, n);
	*kbp += n;
	*nr -= n;
	if (found)
		clear_bit(eol, ldata->line_marks);
	smp_store(&ldata->in_tail, ldata->in_tail + c);
	if (found)
		return false;
	return ldata->in_tail != canon_head;
}

void canon_skip_eof(n_tty_state* ldata)
{
	size_t tail = ldata->in_tail;
	if (tail == smp_load(&ldata->line_end))
		return;
	size_t pos = tail & (N_TTY_BUF_SIZE - 1);
	if (!test_bit(pos, ldata->line_marks) || read_buf(ldata, tail) != DISABLED_CHAR)
		return;
	clear_bit(pos, ldata->line_marks);
	smp_store(&ldata->in_tail, tail + 1);
}

int job_control(tty* tty, file* filp)
{
	if (tty_file_is_console(filp))
		return 0;
	return __tty_check_change(tty, SIGTTIN);
}

// Waits for input with the settings lock released; the remaining time-out.
long wait_for_input(tty* tty, long timeout)
{
	wait_entry wait;
	init_waitqueue_func_entry(&wait, woken_wake_function, get_current());
	add_wait_queue(&tty->read_wait, &wait);
	up_read(&tty->termios_rwsem);
	timeout = wait_woken(&wait, TASK_INTERRUPTIBLE, timeout);
	down_read(&tty->termios_rwsem);
	remove_wait_queue(&tty->read_wait, &wait);
	return timeout;
}

ssize_t n_tty_read(tty* tty, file* filp, u8* kbuf, size_t nr, void** cookie, unsigned long offset)
{
	n_tty_state* ldata = state_of(tty);
	u8* kb = kbuf;
	ssize_t retval = 0;
	bool packet;
	(void)offset;
	size_t tail;

	if (*cookie) {
		// Continuation of a read: both locks are still held.
		if (ldata->line_mode && !L_(tty, EXTPROC)) {
			// A full caller buffer: drop a pending end-of-file marker.
			if (!nr)
				canon_skip_eof(ldata);
			else if (canon_copy_from_read_buf(tty, &kb, &nr))
				return kb - kbuf;
		} else {
			if (copy_from_read_buf(tty, &kb, &nr))
				return kb - kbuf;
		}
		n_tty_kick_worker(tty);
		n_tty_check_unthrottle(tty);
		up_read(&tty->termios_rwsem);
		mutex_unlock(&ldata->atomic_read_lock);
		*cookie = nullptr;
		return kb - kbuf;
	}

	int c = job_control(tty, filp);
	if (c < 0)
		return c;

	if (tty_file_nonblocking(filp)) {
		if (!mutex_trylock(&ldata->atomic_read_lock))
			return -EAGAIN;
	} else {
		if (mutex_lock_interruptible(&ldata->atomic_read_lock))
			return -ERESTARTSYS;
	}
	down_read(&tty->termios_rwsem);

	// MIN/TIME: with MIN, TIME is an inter-character timer armed after
	// each pass; without, it is the overall time-out (0: do not wait).
	size_t minimum = 0;
	long timeout = MAX_SCHEDULE_TIMEOUT;
	long time = 0;
	if (!ldata->line_mode) {
		minimum = CC_(tty, VMIN);
		if (minimum) {
			time = static_cast<long>(CC_(tty, VTIME)) * 10;
		} else {
			minimum = 1;
			timeout = static_cast<long>(CC_(tty, VTIME)) * 10;
		}
	}

	packet = tty->packet;
	tail = ldata->in_tail;

	while (nr) {
		if (packet && tty->link->packet_status) {
			unsigned long flags;
			if (kb != kbuf)
				break;
			spin_lock_irqsave(&tty->link->ctrl_lock, flags);
			u8 cs = tty->link->packet_status;
			tty->link->packet_status = 0;
			spin_unlock_irqrestore(&tty->link->ctrl_lock, flags);
			*kb++ = cs;
			nr--;
			break;
		}

		if (!input_available_p(tty, 0)) {
			up_read(&tty->termios_rwsem);
			tty_buffer_flush_work(tty->port);
			down_read(&tty->termios_rwsem);
			if (!input_available_p(tty, 0)) {
				if (test_bit(tty_peer_closed, &tty->flags)) {
					retval = -EIO;
					break;
				}
				if (tty_hung_up_p(filp))
					break;
				if (test_bit(tty_hanging, &tty->flags))
					break;
				if (!timeout)
					break;
				if (tty_file_nonblocking(filp) || test_bit(tty_disc_switching, &tty->flags)) {
					retval = -EAGAIN;
					break;
				}
				if (task_signal_pending(get_current())) {
					retval = -ERESTARTSYS;
					break;
				}
				timeout = wait_for_input(tty, timeout);
				continue;
			}
		}

		if (ldata->line_mode && !L_(tty, EXTPROC)) {
			if (canon_copy_from_read_buf(tty, &kb, &nr))
				goto more_to_be_read;
		} else {
			if (packet && kb == kbuf) {
				*kb++ = TIOCPKT_DATA;
				nr--;
			}
			if (copy_from_read_buf(tty, &kb, &nr) && static_cast<size_t>(kb - kbuf) >= minimum)
				goto more_to_be_read;
		}

		n_tty_check_unthrottle(tty);

		if (static_cast<size_t>(kb - kbuf) >= minimum)
			break;
		if (time)
			timeout = time;
	}
	if (tail != ldata->in_tail) {
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		n_tty_kick_worker(tty);
	}
	up_read(&tty->termios_rwsem);
	mutex_unlock(&ldata->atomic_read_lock);
	if (kb - kbuf)
		retval = kb - kbuf;
	return retval;

more_to_be_read:
	// Keep both locks: the caller comes back for the rest.
	*cookie = cookie;
	return kb - kbuf;
}

// ---- Writing ----

ssize_t n_tty_write(tty* tty, file* filp, const u8* buf, size_t nr)
{
	const u8* b = buf;
	ssize_t retval = 0;

	if (L_(tty, TOSTOP) && !tty_file_is_console(filp)) {
		retval = tty_check_change(tty);
		if (retval)
			return retval;
	}

	down_read(&tty->termios_rwsem);
	process_echoes(tty);

	wait_entry wait;
	init_waitqueue_func_entry(&wait, woken_wake_function, get_current());
	add_wait_queue(&tty->write_wait, &wait);
	for (;;) {
		if (task_signal_pending(get_current())) {
			retval = -ERESTARTSYS;
			break;
		}
		if (tty_hung_up_p(filp) || (tty->link && !tty->link->count)) {
			retval = -EIO;
			break;
		}
		if (O_(tty, OPOST)) {
			while (nr > 0) {
				ssize_t num = process_output_block(tty, b, nr);
				if (num < 0) {
					if (num == -EAGAIN)
						break;
					retval = num;
					goto break_out;
				}
				b += num;
				nr -= static_cast<size_t>(num);
				if (nr == 0)
					break;
				if (process_output(*b, tty) < 0)
					break;
				b++;
				nr--;
			}
			if (tty->ops->push_output)
				tty->ops->push_output(tty);
		} else {
			n_tty_state* ldata = state_of(tty);
			while (nr > 0) {
				mutex_lock(&ldata->output_lock);
				ssize_t c = tty->ops->write(tty, b, nr);
				mutex_unlock(&ldata->output_lock);
				if (c < 0) {
					retval = c;
					goto break_out;
				}
				if (!c)
					break;
				b += c;
				nr -= static_cast<size_t>(c);
			}
		}
		if (!nr)
			break;
		if (tty_file_nonblocking(filp) || test_bit(tty_disc_switching, &tty->flags)) {
			retval = -EAGAIN;
			break;
		}
		up_read(&tty->termios_rwsem);
		wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
		down_read(&tty->termios_rwsem);
	}
break_out:
	remove_wait_queue(&tty->write_wait, &wait);
	if (nr && tty->fasync)
		set_bit(tty_wants_wakeup, &tty->flags);
	up_read(&tty->termios_rwsem);
	return (b - buf) ? b - buf : retval;
}

unsigned int n_tty_poll(tty* tty, file* filp, void* wait)
{
	unsigned int mask = 0;
	tty_poll_wait(filp, &tty->read_wait, wait);
	tty_poll_wait(filp, &tty->write_wait, wait);
	if (input_available_p(tty, 1)) {
		mask |= TTY_POLLIN | TTY_POLLRDNORM;
	} else {
		tty_buffer_flush_work(tty->port);
		if (input_available_p(tty, 1))
			mask |= TTY_POLLIN | TTY_POLLRDNORM;
	}
	if (tty->link && tty->packet && tty->link->packet_status)
		mask |= TTY_POLLPRI | TTY_POLLIN | TTY_POLLRDNORM;
	if (test_bit(tty_peer_closed, &tty->flags) || tty_hung_up_p(filp))
		mask |= TTY_POLLHUP;
	if (tty->ops->write && !mutex_is_locked(&tty->atomic_write_lock) &&
	    tty_chars_in_buffer(tty) < WAKEUP_CHARS && tty_write_room(tty) > 0)
		mask |= TTY_POLLOUT | TTY_POLLWRNORM;
	return mask;
}

unsigned long inq_canon(n_tty_state* ldata)
{
	if (ldata->line_end == ldata->in_tail)
		return 0;
	size_t head = ldata->line_end;
	size_t tail = ldata->in_tail;
	size_t nr = head - tail;
	// Skip end-of-file markers.
	while (head - tail > 0) {
		tail &= N_TTY_BUF_SIZE - 1;
		if (test_bit(tail, ldata->line_marks) && read_buf(ldata, tail) == DISABLED_CHAR)
			nr--;
		tail++;
		if ((head - tail) > N_TTY_BUF_SIZE)
			break;
	}
	return nr;
}

int n_tty_ioctl(tty* tty, unsigned int cmd, unsigned long arg)
{
	n_tty_state* ldata = state_of(tty);
	int retval;
	switch (cmd) {
	case TIOCOUTQ: {
		int v = static_cast<int>(tty_chars_in_buffer(tty));
		return copy_to_user(reinterpret_cast<void*>(arg), &v, sizeof(v)) ? -EFAULT : 0;
	}
	case FIONREAD: {
		down_write(&tty->termios_rwsem);
		if (L_(tty, ICANON) && !L_(tty, EXTPROC))
			retval = static_cast<int>(inq_canon(ldata));
		else
			retval = static_cast<int>(read_cnt(ldata));
		up_write(&tty->termios_rwsem);
		return copy_to_user(reinterpret_cast<void*>(arg), &retval, sizeof(retval)) ? -EFAULT : 0;
	}
	default:
		return n_tty_ioctl_helper(tty, cmd, arg);
	}
}

discipline_ops n_tty_ops = {
	.name = "n_tty",
	.number = N_TTY,
	.open = n_tty_open,
	.close = n_tty_close,
	.drop_input = n_tty_flush_buffer,
	.read = n_tty_read,
	.write = n_tty_write,
	.ioctl = n_tty_ioctl,
	.settings_changed = n_tty_set_termios,
	.poll = n_tty_poll,
	.receive = n_tty_receive_buf,
	.output_ready = n_tty_write_wakeup,
	.receive_some = n_tty_receive_buf2,
	.peek_ahead = n_tty_lookahead_flow_ctrl,
};

} // namespace

void n_tty_inherit_ops(discipline_ops* ops)
{
	*ops = n_tty_ops;
	ops->owner_module = nullptr;
}

int n_tty_init() { return tty_register_ldisc(&n_tty_ops); }

} // namespace tarvo
