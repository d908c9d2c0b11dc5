// The standard sysctl value handlers. All numeric handlers share one number
// reader and one number printer, so every numeric file accepts and prints
// numbers the same way: automatic base on input (0x hexadecimal, leading 0
// octal), decimal with a tab between elements and a final line feed on
// output.
#include <tarvo/sysctl.h>

#include <tarvo/bitmap.h>
#include <tarvo/capability.h>
#include <tarvo/ctype.h>
#include <tarvo/errno.h>
#include <tarvo/find.h>
#include <tarvo/gfp.h>
#include <tarvo/jiffies.h>
#include <tarvo/kstrtox.h>
#include <tarvo/minmax.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>

namespace tarvo {

const int sysctl_vals[] = {-1, 0, 1, 2, 3, 4, 100, 0x7fffffff};

int sysctl_writes_strict = 1;

namespace {

constexpr size_t NUMBER_SCRATCH = 22; // 21 characters looked at, and a NUL
constexpr size_t WRITE_LIMIT = 4095;  // bytes of one write that are parsed
constexpr int WRITES_STRICT = 1;
constexpr int WRITES_WARN = 0;

constexpr char number_end[] = " \t\n";

// The text cursor of one handler call: where it is and what is left.
struct cursor {
	char* at;
	size_t left;
};

bool is_blank(char c)
{
	auto u = static_cast<unsigned char>(c);
	return (u >= 0x09 && u <= 0x0d) || u == 0x20 || u == 0xa0;
}

void skip_blanks(cursor* c)
{
	while (c->left && is_blank(*c->at)) {
		c->at++;
		c->left--;
	}
}

void skip_char(cursor* c, char ch)
{
	while (c->left && *c->at == ch) {
		c->at++;
		c->left--;
	}
}

// Reads one number: its magnitude and sign. When text follows it, the next
// byte must be one of `ends` and is returned in *end.
int read_number(cursor* c, unsigned long* value, bool* negative, const char* ends, char* end)
{
	if (!c->left)
		return -EINVAL;
	char scratch[NUMBER_SCRATCH];
	size_t len = min(c->left, NUMBER_SCRATCH - 1);
	memcpy(scratch, c->at, len);
	scratch[len] = '\0';
	const char* p = scratch;
	*negative = false;
	if (*p == '-' && c->left > 1) {
		*negative = true;
		p++;
	}
	if (!isdigit(static_cast<unsigned char>(*p)))
		return -EINVAL;
	unsigned int base = 0;
	unsigned long long parsed;
	p = parse_integer_radix(p, &base);
	unsigned int digits = parse_integer_digits(p, base, &parsed);
	if (digits & KSTRTOX_OVERFLOW)
		return -EINVAL;
	p += digits;
	size_t used = static_cast<size_t>(p - scratch);
	if (used >= NUMBER_SCRATCH - 1)
		return -EINVAL;
	if (used < c->left) {
		if (!strchr(ends, *p) || !*p)
			return -EINVAL;
		if (end)
			*end = *p;
	}
	*value = parsed;
	c->at += used;
	c->left -= used;
	return 0;
}

void put_text(cursor* c, const char* text, size_t len)
{
	len = min(len, c->left);
	memcpy(c->at, text, len);
	c->at += len;
	c->left -= len;
}

void put_number(cursor* c, unsigned long value, bool negative)
{
	char scratch[NUMBER_SCRATCH];
	int len = snprintf(scratch, sizeof(scratch), "%s%lu", negative ? "-" : "", value);
	put_text(c, scratch, static_cast<size_t>(len));
}

void put_char(cursor* c, char ch)
{
	if (c->left)
		put_text(c, &ch, 1);
}

// Whether a write may go on at *pos (false: it is to be ignored).
bool write_position_allowed(const sysctl_table_entry* e, const s64* pos)
{
	if (*pos == 0)
		return true;
	switch (READ_ONCE(sysctl_writes_strict)) {
	case WRITES_STRICT:
		return false;
	case WRITES_WARN:
		pr_warn_once("%s wrote to %s when file position was not 0!\n"
			     "This will not be supported in the future. To silence this\n"
			     "warning, set kernel.sysctl_writes_strict = -1\n",
			     task_comm(get_current()), e->name);
		return true;
	default:
		return true;
	}
}

// An ignored write consumes all its input.
int ignore_write(size_t* length, s64* pos)
{
	*pos += static_cast<s64>(*length);
	return 0;
}

bool nothing_to_do(const sysctl_table_entry* e, int write, const size_t* length, const s64* pos)
{
	return !e->data || !e->size || !*length || (*pos && !write);
}

// ---- Signed int vectors ----

// Converts between a stored int and text's sign and magnitude.
struct int_conversion {
	int (*store)(const sysctl_table_entry* e, bool negative, unsigned long magnitude, int* out);
	void (*load)(int value, bool* negative, unsigned long* magnitude);
};

void load_plain(int value, bool* negative, unsigned long* magnitude)
{
	*negative = value < 0;
	*magnitude = *negative ? static_cast<unsigned long>(-static_cast<long>(value)) : static_cast<unsigned long>(value);
}

int signed_value(bool negative, unsigned long magnitude, unsigned long limit, long* out)
{
	if (magnitude > (negative ? limit + 1 : limit))
		return -EINVAL;
	*out = negative ? -static_cast<long>(magnitude) : static_cast<long>(magnitude);
	return 0;
}

int store_plain(const sysctl_table_entry*, bool negative, unsigned long magnitude, int* out)
{
	long v;
	if (signed_value(negative, magnitude, 0x7fffffffUL, &v))
		return -EINVAL;
	*out = static_cast<int>(v);
	return 0;
}

int within_int_bounds(const sysctl_table_entry* e, int v)
{
	const auto* lo = static_cast<const int*>(e->min_bound);
	const auto* hi = static_cast<const int*>(e->max_bound);
	if ((lo && v < *lo) || (hi && v > *hi))
		return -EINVAL;
	return 0;
}

int store_bounded(const sysctl_table_entry* e, bool negative, unsigned long magnitude, int* out)
{
	int v;
	if (store_plain(e, negative, magnitude, &v) || within_int_bounds(e, v))
		return -EINVAL;
	*out = v;
	return 0;
}

int store_seconds(const sysctl_table_entry*, bool negative, unsigned long magnitude, int* out)
{
	if (magnitude > 0x7fffffffUL / HZ)
		return -EINVAL;
	long v = static_cast<long>(magnitude * HZ);
	*out = static_cast<int>(negative ? -v : v);
	return 0;
}

void load_seconds(int value, bool* negative, unsigned long* magnitude)
{
	load_plain(value, negative, magnitude);
	*magnitude /= HZ;
}

int ms_to_jiffies_value(bool negative, unsigned long magnitude, int* out)
{
	if (magnitude > 0xffffffffUL)
		return -EINVAL;
	unsigned long j = msecs_to_jiffies(static_cast<unsigned int>(magnitude));
	if (j > 0x7fffffffUL)
		return -EINVAL;
	*out = negative ? -static_cast<int>(j) : static_cast<int>(j);
	return 0;
}

int store_ms(const sysctl_table_entry*, bool negative, unsigned long magnitude, int* out)
{
	return ms_to_jiffies_value(negative, magnitude, out);
}

int store_ms_bounded(const sysctl_table_entry* e, bool negative, unsigned long magnitude, int* out)
{
	int v;
	if (ms_to_jiffies_value(negative, magnitude, &v) || within_int_bounds(e, v))
		return -EINVAL;
	*out = v;
	return 0;
}

void load_ms(int value, bool* negative, unsigned long* magnitude)
{
	load_plain(value, negative, magnitude);
	*magnitude = jiffies_to_msecs(*magnitude);
}

// User ticks equal jiffies here; the low 32 bits are kept unchecked.
int store_user_ticks(const sysctl_table_entry*, bool negative, unsigned long magnitude, int* out)
{
	unsigned long v = negative ? -magnitude : magnitude;
	*out = static_cast<int>(static_cast<u32>(v));
	return 0;
}

constexpr int_conversion plain_ints = {store_plain, load_plain};
constexpr int_conversion bounded_ints = {store_bounded, load_plain};
constexpr int_conversion second_ints = {store_seconds, load_seconds};
constexpr int_conversion ms_ints = {store_ms, load_ms};
constexpr int_conversion bounded_ms_ints = {store_ms_bounded, load_ms};
constexpr int_conversion user_tick_ints = {store_user_ticks, load_plain};

// Stores elements until the input, the elements or a valid number ends;
// *stored counts them.
int write_ints(const sysctl_table_entry* e, int* data, size_t count, cursor* c, const int_conversion& conv,
	       size_t* stored_out)
{
	size_t stored = 0;
	int err = 0;
	for (; stored < count && c->left; stored++) {
		skip_blanks(c);
		if (!c->left)
			break;
		unsigned long magnitude;
		bool negative;
		err = read_number(c, &magnitude, &negative, number_end, nullptr);
		if (!err)
			err = conv.store(e, negative, magnitude, &data[stored]);
		if (err)
			break;
	}
	if (!err)
		skip_blanks(c);
	*stored_out = stored;
	return err;
}

void read_ints(const int* data, size_t count, cursor* c, const int_conversion& conv)
{
	for (size_t i = 0; i < count && c->left; i++) {
		bool negative;
		unsigned long magnitude;
		conv.load(READ_ONCE(data[i]), &negative, &magnitude);
		if (i)
			put_char(c, '\t');
		put_number(c, magnitude, negative);
	}
	put_char(c, '\n');
}

int do_int_vector(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos,
		  const int_conversion& conv)
{
	if (nothing_to_do(e, write, length, pos)) {
		*length = 0;
		return 0;
	}
	if (write && !write_position_allowed(e, pos))
		return ignore_write(length, pos);
	cursor c = {buffer, write ? min(*length, WRITE_LIMIT) : *length};
	auto* data = static_cast<int*>(e->data);
	size_t count = static_cast<size_t>(e->size) / sizeof(int);
	int err = 0;
	size_t stored = 0;
	if (write)
		err = write_ints(e, data, count, &c, conv, &stored);
	else
		read_ints(data, count, &c, conv);
	if (write && !stored)
		return err ? err : -EINVAL;
	*length = static_cast<size_t>(c.at - buffer);
	*pos += static_cast<s64>(*length);
	return err;
}

// ---- One unsigned int ----

int do_one_uint(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos, unsigned int lo,
		unsigned int hi)
{
	if (nothing_to_do(e, write, length, pos)) {
		*length = 0;
		return 0;
	}
	if (e->size / 4 != 1) {
		*length = 0;
		return -EINVAL;
	}
	auto* data = static_cast<unsigned int*>(e->data);
	if (!write) {
		cursor c = {buffer, *length};
		put_number(&c, READ_ONCE(*data), false);
		put_char(&c, '\n');
		*length = static_cast<size_t>(c.at - buffer);
		*pos += static_cast<s64>(*length);
		return 0;
	}
	if (!write_position_allowed(e, pos))
		return ignore_write(length, pos);
	cursor c = {buffer, min(*length, WRITE_LIMIT)};
	skip_blanks(&c);
	unsigned long value;
	bool negative;
	if (!c.left || read_number(&c, &value, &negative, number_end, nullptr) || negative || value > 0xffffffffUL ||
	    value < lo || value > hi)
		return -EINVAL;
	WRITE_ONCE(*data, static_cast<unsigned int>(value));
	return 0;
}

unsigned int uint_bound(const void* bound, unsigned int fallback)
{
	return bound ? *static_cast<const unsigned int*>(bound) : fallback;
}

// ---- Unsigned long vectors ----

int do_ulong_vector(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos,
		    unsigned long multiplier, unsigned long divisor)
{
	if (nothing_to_do(e, write, length, pos)) {
		*length = 0;
		return 0;
	}
	if (write && !write_position_allowed(e, pos))
		return ignore_write(length, pos);
	auto* data = static_cast<unsigned long*>(e->data);
	const auto* lo = static_cast<const unsigned long*>(e->min_bound);
	const auto* hi = static_cast<const unsigned long*>(e->max_bound);
	size_t count = static_cast<size_t>(e->size) / sizeof(unsigned long);
	cursor c = {buffer, write ? min(*length, WRITE_LIMIT) : *length};
	int err = 0;
	size_t i = 0;
	for (; i < count && c.left; i++) {
		if (!write) {
			if (i)
				put_char(&c, '\t');
			put_number(&c, READ_ONCE(data[i]) * divisor / multiplier, false);
			continue;
		}
		skip_blanks(&c);
		if (!c.left)
			break;
		unsigned long value;
		bool negative;
		err = read_number(&c, &value, &negative, number_end, nullptr);
		if (!err && negative)
			err = -EINVAL;
		if (err)
			break;
		value = value * multiplier / divisor;
		if ((lo && value < *lo) || (hi && value > *hi)) {
			err = -EINVAL;
			break;
		}
		WRITE_ONCE(data[i], value);
	}
	if (!write)
		put_char(&c, '\n');
	else if (!err)
		skip_blanks(&c);
	if (write && !i)
		return err ? err : -EINVAL;
	*length = static_cast<size_t>(c.at - buffer);
	*pos += static_cast<s64>(*length);
	return err;
}

// ---- Bitmaps ----

int parse_bitmap(cursor* c, unsigned long* bits, unsigned long nbits, bool truncated)
{
	skip_char(c, '\n');
	while (c->left) {
		unsigned long first, last;
		bool negative;
		char end = 0;
		if (truncated && c->left <= 1)
			break;
		int err = read_number(c, &first, &negative, "-,\n", &end);
		if (err)
			return err;
		if (negative || first >= nbits)
			return -EINVAL;
		last = first;
		if (end == '-') {
			c->at++;
			c->left--;
			end = 0;
			err = read_number(c, &last, &negative, ",\n", &end);
			if (err)
				return err;
			if (negative || last >= nbits || last < first)
				return -EINVAL;
		}
		bitmap_set(bits, static_cast<unsigned int>(first), static_cast<unsigned int>(last - first + 1));
		if (end == ',') {
			c->at++;
			c->left--;
		}
		skip_char(c, '\n');
	}
	return 0;
}

void print_bitmap(cursor* c, const unsigned long* bits, unsigned long nbits)
{
	bool first_run = true;
	unsigned long bit = find_next_bit(bits, nbits, 0);
	while (bit < nbits && c->left) {
		unsigned long end = find_next_zero_bit(bits, nbits, bit);
		if (!first_run)
			put_char(c, ',');
		put_number(c, bit, false);
		if (end - 1 > bit) {
			put_char(c, '-');
			put_number(c, end - 1, false);
		}
		first_run = false;
		bit = end < nbits ? find_next_bit(bits, nbits, end) : nbits;
	}
	put_char(c, '\n');
}

} // namespace

// ---- The handlers ----

int proc_dointvec(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos)
{
	return do_int_vector(e, write, buffer, length, pos, plain_ints);
}

int proc_dointvec_minmax(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos)
{
	return do_int_vector(e, write, buffer, length, pos, bounded_ints);
}

int proc_dointvec_jiffies(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos)
{
	return do_int_vector(e, write, buffer, length, pos, second_ints);
}

int proc_dointvec_ms_jiffies(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos)
{
	return do_int_vector(e, write, buffer, length, pos, ms_ints);
}

int int_ms_jiffies_minmax_handler(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos)
{
	return do_int_vector(e, write, buffer, length, pos, bounded_ms_ints);
}

int proc_dointvec_userhz_jiffies(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos)
{
	return do_int_vector(e, write, buffer, length, pos, user_tick_ints);
}

int proc_douintvec(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos)
{
	return do_one_uint(e, write, buffer, length, pos, 0, 0xffffffffU);
}

int proc_douintvec_minmax(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos)
{
	return do_one_uint(e, write, buffer, length, pos, uint_bound(e->min_bound, 0),
			   uint_bound(e->max_bound, 0xffffffffU));
}

int proc_dou8vec_minmax(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos)
{
	if (e->size != 1)
		return -EINVAL;
	if (!e->data) {
		*length = 0;
		return 0;
	}
	auto* data = static_cast<u8*>(e->data);
	unsigned int value = READ_ONCE(*data);
	sysctl_table_entry wide = *e;
	wide.data = &value;
	wide.size = sizeof(value);
	int err = do_one_uint(&wide, write, buffer, length, pos, uint_bound(e->min_bound, 0),
			      uint_bound(e->max_bound, 255));
	if (!err && write) {
		if (value > 255)
			return -EINVAL;
		WRITE_ONCE(*data, static_cast<u8>(value));
	}
	return err;
}

int proc_dobool(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos)
{
	if (e->size != 1)
		return -EINVAL;
	if (!e->data) {
		*length = 0;
		return 0;
	}
	auto* data = static_cast<bool*>(e->data);
	int value = READ_ONCE(*data);
	sysctl_table_entry wide = *e;
	wide.data = &value;
	wide.size = sizeof(value);
	int err = proc_dointvec(&wide, write, buffer, length, pos);
	if (!err && write)
		WRITE_ONCE(*data, value != 0);
	return err;
}

int proc_doulongvec_minmax(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos)
{
	return do_ulong_vector(e, write, buffer, length, pos, 1, 1);
}

int proc_doulongvec_ms_jiffies_minmax(const sysctl_table_entry* e, int write, char* buffer, size_t* length,
				      s64* pos)
{
	return do_ulong_vector(e, write, buffer, length, pos, HZ, 1000);
}

int proc_dostring(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos)
{
	if (!e->data || !e->size || !*length) {
		*length = 0;
		return 0;
	}
	auto* text = static_cast<char*>(e->data);
	size_t capacity = static_cast<size_t>(e->size);
	size_t current_length = strnlen(text, capacity - 1);
	if (write) {
		(void)write_position_allowed(e, pos);
		size_t start = 0;
		if (READ_ONCE(sysctl_writes_strict) == WRITES_STRICT) {
			if (*pos > static_cast<s64>(current_length))
				return 0;
			start = static_cast<size_t>(*pos);
		}
		*pos += static_cast<s64>(*length);
		size_t n = 0;
		while (n < *length && start + n < capacity - 1 && buffer[n] && buffer[n] != '\n') {
			text[start + n] = buffer[n];
			n++;
		}
		text[start + n] = '\0';
		return 0;
	}
	size_t string_length = strnlen(text, capacity);
	if (*pos > static_cast<s64>(string_length)) {
		*length = 0;
		return 0;
	}
	cursor c = {buffer, *length};
	put_text(&c, text + *pos, string_length - static_cast<size_t>(*pos));
	put_char(&c, '\n');
	*length = static_cast<size_t>(c.at - buffer);
	*pos += static_cast<s64>(*length);
	return 0;
}

int proc_do_large_bitmap(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos)
{
	auto** bitmap = static_cast<unsigned long**>(e->data);
	unsigned long nbits = static_cast<unsigned long>(e->size);
	if (!bitmap || !*bitmap || !nbits || !*length || (*pos && !write)) {
		*length = 0;
		return 0;
	}
	if (!write) {
		cursor c = {buffer, *length};
		print_bitmap(&c, *bitmap, nbits);
		*length = static_cast<size_t>(c.at - buffer);
		*pos += static_cast<s64>(*length);
		return 0;
	}
	// Input beyond one page is left for the next call.
	bool truncated = *length > WRITE_LIMIT;
	cursor c = {buffer, min(*length, WRITE_LIMIT)};
	size_t skipped = *length - c.left;
	unsigned long* fresh = bitmap_zalloc(static_cast<unsigned int>(nbits), GFP_KERNEL);
	if (!fresh)
		return -ENOMEM;
	int err = parse_bitmap(&c, fresh, nbits, truncated);
	if (err) {
		bitmap_free(fresh);
		return err;
	}
	if (*pos)
		bitmap_or(*bitmap, *bitmap, fresh, static_cast<unsigned int>(nbits));
	else
		bitmap_copy(*bitmap, fresh, static_cast<unsigned int>(nbits));
	bitmap_free(fresh);
	*length -= c.left + skipped;
	*pos += static_cast<s64>(*length);
	return 0;
}

int taint_mask_handler(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos)
{
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	unsigned long mask = taint_mask_get();
	sysctl_table_entry wide = *e;
	wide.data = &mask;
	wide.size = sizeof(mask);
	wide.min_bound = wide.max_bound = nullptr;
	int err = proc_doulongvec_minmax(&wide, write, buffer, length, pos);
	if (err || !write)
		return err;
	for (unsigned int bit = 0; bit < TAINT_FLAGS_COUNT; bit++)
		if (mask & (1UL << bit))
			add_taint(bit, true);
	return 0;
}

} // namespace tarvo
