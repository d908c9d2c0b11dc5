// Flip buffers: drivers append received characters (with a status flag
// each) to a chain owned by the port, from any context; a work item on the
// unbound system work queue hands committed data to the port's client.
//
// One producer per port (the driver serialises it), one consumer (the
// delivery work, under buf.lock). They meet only through `committed` and
// `next`, published with release and read with acquire ordering: the
// consumer never sees a buffer's next before its final commit.
#include <tarvo/bug.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/tty.h>

namespace tarvo {

namespace {

u8* char_buf(tty_buffer* b, u32 ofs) { return reinterpret_cast<u8*>(b + 1) + ofs; }
u8* flag_buf(tty_buffer* b, u32 ofs) { return char_buf(b, ofs) + b->size; }

u32 load_acquire(const u32* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void store_release(u32* p, u32 v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
tty_buffer* next_acquire(tty_buffer* b) { return __atomic_load_n(&b->next, __ATOMIC_ACQUIRE); }

void buffer_reset(tty_buffer* p, u32 size)
{
	p->filled = 0;
	p->size = size;
	p->next = nullptr;
	p->committed = 0;
	p->peeked = 0;
	p->consumed = 0;
	p->has_flags = true;
}

tty_buffer* buffer_alloc(tty_port* port, u32 size)
{
	tty_bufhead* buf = &port->buf;
	size = (size + TTYB_ALIGN - 1) & ~(TTYB_ALIGN - 1);
	tty_buffer* p = nullptr;
	if (size <= TTYB_SMALL) {
		llist_link* free = llist_del_first(&buf->free_list);
		if (free)
			p = entry_of(free, tty_buffer, free);
	}
	if (!p) {
		if (atomic_read(&buf->bytes_in_use) > buf->byte_limit)
			return nullptr;
		p = static_cast<tty_buffer*>(kmalloc(sizeof(tty_buffer) + 2 * size, GFP_ATOMIC | __GFP_NOWARN));
		if (!p)
			return nullptr;
	}
	buffer_reset(p, size);
	atomic_add(static_cast<int>(size), &buf->bytes_in_use);
	return p;
}

void buffer_free(tty_port* port, tty_buffer* b)
{
	tty_bufhead* buf = &port->buf;
	WARN_ON(atomic_sub_return(static_cast<int>(b->size), &buf->bytes_in_use) < 0);
	if (b->size > TTYB_SMALL)
		kfree(b);
	else if (b->size > 0)
		llist_add(&b->free, &buf->free_list);
}

int request_room(tty_port* port, size_t size, bool flags)
{
	tty_bufhead* buf = &port->buf;
	tty_buffer* b = buf->tail;
	size_t left = (b->has_flags ? 1 : 2) * b->size - b->filled;
	bool change = !b->has_flags && flags;
	if (!change && left >= size)
		return static_cast<int>(size);

	tty_buffer* n = buffer_alloc(port, static_cast<u32>(size));
	if (!n)
		return change ? 0 : static_cast<int>(left);
	n->has_flags = flags;
	buf->tail = n;
	// Commit the old tail before it points at the new one.
	store_release(&b->committed, b->filled);
	__atomic_store_n(&b->next, n, __ATOMIC_RELEASE);
	return static_cast<int>(size);
}

// Gives the client count characters at the head's consumed position.
size_t receive_buf(tty_port* port, tty_buffer* head, size_t count)
{
	u8* p = char_buf(head, head->consumed);
	const u8* f = head->has_flags ? flag_buf(head, head->consumed) : nullptr;
	size_t n = port->input_client->receive(port, p, f, count);
	if (n > 0)
		memset(p, 0, n);
	return n;
}

void look_ahead(tty_port* port, tty_buffer* head)
{
	if (head->peeked < head->consumed)
		head->peeked = head->consumed;
	for (tty_buffer* b = head; b; b = next_acquire(b)) {
		u32 committed = load_acquire(&b->committed);
		if (committed > b->peeked) {
			u32 n = committed - b->peeked;
			if (port->input_client->peek_ahead) {
				const u8* f = b->has_flags ? flag_buf(b, b->peeked) : nullptr;
				port->input_client->peek_ahead(port, char_buf(b, b->peeked), f, n);
			}
			b->peeked += n;
		}
	}
}

void flush_to_ldisc(work_item* work)
{
	tty_port* port = entry_of(work, tty_port, buf.work);
	tty_bufhead* buf = &port->buf;

	mutex_lock(&buf->lock);
	for (;;) {
		if (atomic_read(&buf->priority))
			break;
		tty_buffer* head = buf->head;
		// The next pointer is read first: a commit of head precedes it.
		tty_buffer* next = next_acquire(head);
		u32 count = load_acquire(&head->committed) - head->consumed;
		if (!count) {
			if (!next)
				break;
			buf->head = next;
			buffer_free(port, head);
			continue;
		}
		size_t rcvd = receive_buf(port, head, count);
		head->consumed += static_cast<u32>(rcvd);
		if (rcvd < count)
			look_ahead(port, head);
		if (!rcvd)
			break;
		if (need_resched())
			__cond_resched();
	}
	mutex_unlock(&buf->lock);
}

} // namespace

void tty_buffer_init(tty_port* port)
{
	tty_bufhead* buf = &port->buf;
	mutex_init(&buf->lock);
	buffer_reset(&buf->sentinel, 0);
	buf->head = &buf->sentinel;
	buf->tail = &buf->sentinel;
	init_llist_head(&buf->free_list);
	atomic_set(&buf->bytes_in_use, 0);
	atomic_set(&buf->priority, 0);
	INIT_WORK(&buf->work, flush_to_ldisc);
	buf->byte_limit = TTYB_DEFAULT_LIMIT;
}

void tty_buffer_free_all(tty_port* port)
{
	tty_bufhead* buf = &port->buf;
	int freed = 0;
	while (tty_buffer* p = buf->head) {
		buf->head = p->next;
		freed += static_cast<int>(p->size);
		if (p->size > 0)
			kfree(p);
	}
	llist_link* l = llist_del_all(&buf->free_list);
	while (l) {
		llist_link* next = l->next;
		kfree(entry_of(l, tty_buffer, free));
		l = next;
	}
	buffer_reset(&buf->sentinel, 0);
	buf->head = &buf->sentinel;
	buf->tail = &buf->sentinel;
	int still = atomic_xchg(&buf->bytes_in_use, 0);
	WARN(still != freed, "we still have not freed %d bytes!", still - freed);
}

int tty_buffer_request_room(tty_port* port, size_t size) { return request_room(port, size, true); }

size_t __tty_insert_flip_string_flags(tty_port* port, const u8* chars, const u8* flags, bool flags_vary,
				      size_t size)
{
	bool need_flags = flags_vary || flags[0] != TTY_NORMAL;
	size_t copied = 0;
	do {
		size_t goal = size - copied < TTY_BUFFER_PAGE ? size - copied : TTY_BUFFER_PAGE;
		int space = request_room(port, goal, need_flags);
		if (space <= 0)
			break;
		tty_buffer* tb = port->buf.tail;
		size_t n = static_cast<size_t>(space) < goal ? static_cast<size_t>(space) : goal;
		memcpy(char_buf(tb, tb->filled), chars, n);
		if (flags_vary)
			memcpy(flag_buf(tb, tb->filled), flags, n);
		else if (tb->has_flags)
			memset(flag_buf(tb, tb->filled), flags[0], n);
		else if (need_flags)
			WARN_ON_ONCE(1);
		tb->filled += static_cast<u32>(n);
		copied += n;
		chars += n;
		if (flags_vary)
			flags += n;
	} while (copied < size);
	return copied;
}

size_t __tty_insert_flip_char(tty_port* port, u8 ch, u8 flag)
{
	return __tty_insert_flip_string_flags(port, &ch, &flag, false, 1);
}

size_t tty_insert_flip_char(tty_port* port, u8 ch, u8 flag)
{
	tty_buffer* tb = port->buf.tail;
	if ((tb->has_flags || flag == TTY_NORMAL) && tb->filled < tb->size) {
		if (tb->has_flags)
			*flag_buf(tb, tb->filled) = flag;
		*char_buf(tb, tb->filled++) = ch;
		return 1;
	}
	return __tty_insert_flip_char(port, ch, flag);
}

size_t tty_prepare_flip_string(tty_port* port, u8** chars, size_t size)
{
	int space = request_room(port, size, false);
	if (space > 0) {
		tty_buffer* tb = port->buf.tail;
		*chars = char_buf(tb, tb->filled);
		if (tb->has_flags)
			memset(flag_buf(tb, tb->filled), TTY_NORMAL, static_cast<size_t>(space));
		tb->filled += static_cast<u32>(space);
		return static_cast<size_t>(space);
	}
	return 0;
}

namespace {
void commit(tty_bufhead* buf) { store_release(&buf->tail->committed, buf->tail->filled); }
} // namespace

void tty_flip_buffer_push(tty_port* port)
{
	commit(&port->buf);
	queue_work(system_unbound_wq, &port->buf.work);
}

size_t tty_insert_flip_string_and_push_buffer(tty_port* port, const u8* chars, size_t size)
{
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	size = tty_insert_flip_string(port, chars, size);
	if (size)
		commit(&port->buf);
	spin_unlock_irqrestore(&port->lock, flags);
	queue_work(system_unbound_wq, &port->buf.work);
	return size;
}

unsigned int tty_buffer_space_avail(tty_port* port)
{
	int space = port->buf.byte_limit - atomic_read(&port->buf.bytes_in_use);
	return space > 0 ? static_cast<unsigned int>(space) : 0;
}

int tty_buffer_set_limit(tty_port* port, int limit)
{
	if (limit < static_cast<int>(TTYB_SMALL))
		return -EINVAL;
	port->buf.byte_limit = limit;
	return 0;
}

void tty_buffer_lock_exclusive(tty_port* port)
{
	atomic_inc(&port->buf.priority);
	mutex_lock(&port->buf.lock);
}

void tty_buffer_unlock_exclusive(tty_port* port)
{
	tty_bufhead* buf = &port->buf;
	bool restart = load_acquire(&buf->head->committed) != buf->head->consumed;
	atomic_dec(&buf->priority);
	mutex_unlock(&buf->lock);
	if (restart)
		queue_work(system_unbound_wq, &buf->work);
}

void tty_buffer_flush(tty* tty, tty_ldisc* ld)
{
	tty_port* port = tty->port;
	tty_bufhead* buf = &port->buf;
	atomic_inc(&buf->priority);
	mutex_lock(&buf->lock);
	while (tty_buffer* next = next_acquire(buf->head)) {
		tty_buffer* old = buf->head;
		buf->head = next;
		buffer_free(port, old);
	}
	buf->head->consumed = load_acquire(&buf->head->committed);
	buf->head->peeked = buf->head->consumed;
	if (ld && ld->ops->drop_input)
		ld->ops->drop_input(tty);
	atomic_dec(&buf->priority);
	mutex_unlock(&buf->lock);
}

bool tty_buffer_restart_work(tty_port* port) { return queue_work(system_unbound_wq, &port->buf.work); }
bool tty_buffer_cancel_work(tty_port* port) { return cancel_work_sync(&port->buf.work); }
void tty_buffer_flush_work(tty_port* port) { flush_work(&port->buf.work); }

size_t tty_ldisc_receive_buf(tty_ldisc* ld, const u8* chars, const u8* flags, size_t count)
{
	if (ld->ops->receive_some)
		return ld->ops->receive_some(ld->tty, chars, flags, count);
	if (count > ld->tty->input_room)
		count = ld->tty->input_room;
	if (count && ld->ops->receive)
		ld->ops->receive(ld->tty, chars, flags, count);
	return count;
}

namespace {

size_t default_receive(tty_port* port, const u8* chars, const u8* flags, size_t count)
{
	struct tty* tty = READ_ONCE(port->itty);
	if (!tty)
		return 0;
	tty_ldisc* ld = tty_ldisc_ref(tty);
	if (!ld)
		return 0;
	size_t n = tty_ldisc_receive_buf(ld, chars, flags, count);
	tty_ldisc_deref(ld);
	return n;
}

void default_peek_ahead(tty_port* port, const u8* chars, const u8* flags, size_t count)
{
	struct tty* tty = READ_ONCE(port->itty);
	if (!tty)
		return;
	tty_ldisc* ld = tty_ldisc_ref(tty);
	if (!ld)
		return;
	if (ld->ops->peek_ahead)
		ld->ops->peek_ahead(tty, chars, flags, count);
	tty_ldisc_deref(ld);
}

void default_output_ready(tty_port* port)
{
	struct tty* tty = tty_port_tty_get(port);
	if (tty) {
		tty_wakeup(tty);
		tty_kref_put(tty);
	}
}

} // namespace

const port_input_client tty_port_default_client_ops = {
	.receive = default_receive,
	.peek_ahead = default_peek_ahead,
	.output_ready = default_output_ready,
};

} // namespace tarvo
