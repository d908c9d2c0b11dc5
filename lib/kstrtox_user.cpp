// Strict conversion of numbers written by user space.
#include <tarvo/cmdline.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fmt_services.h>
#include <tarvo/kstrtox.h>
#include <tarvo/slab.h>
#include <tarvo/usercopy.h>
#include <tarvo/util.h>

namespace tarvo {

namespace {

// Copies count user bytes into buf (at least count + 1 bytes), terminated.
int copy_user_text(char* buf, const char* s, size_t count)
{
	__check_object_size(buf, count, false);
	if (!_copy_from_user || _copy_from_user(buf, s, count))
		return -EFAULT;
	buf[count] = '\0';
	return 0;
}

// No number the destination accepts needs more than limit characters, so
// a longer text is refused: cut short it could read as another number.
template <size_t Limit, typename T, typename Parse>
int from_user(const char* s, size_t count, unsigned int base, T* res, Parse parse)
{
	char buf[Limit + 1] = {};
	if (count > Limit)
		return -EINVAL;
	int rv = copy_user_text(buf, s, count);
	if (rv)
		return rv;
	return parse(buf, base, res);
}

} // namespace

int kstrtoull_from_user(const char* s, size_t count, unsigned int base, unsigned long long* res)
{
	return from_user<66>(s, count, base, res, kstrtoull);
}

int kstrtoll_from_user(const char* s, size_t count, unsigned int base, long long* res)
{
	return from_user<66>(s, count, base, res, kstrtoll);
}

int kstrtoul_from_user(const char* s, size_t count, unsigned int base, unsigned long* res)
{
	return from_user<66>(s, count, base, res, kstrtoul);
}

int kstrtol_from_user(const char* s, size_t count, unsigned int base, long* res)
{
	return from_user<66>(s, count, base, res, kstrtol);
}

int kstrtouint_from_user(const char* s, size_t count, unsigned int base, unsigned int* res)
{
	return from_user<34>(s, count, base, res, kstrtouint);
}

int kstrtoint_from_user(const char* s, size_t count, unsigned int base, int* res)
{
	return from_user<34>(s, count, base, res, kstrtoint);
}

int kstrtou16_from_user(const char* s, size_t count, unsigned int base, u16* res)
{
	return from_user<18>(s, count, base, res, kstrtou16);
}

int kstrtos16_from_user(const char* s, size_t count, unsigned int base, s16* res)
{
	return from_user<18>(s, count, base, res, kstrtos16);
}

int kstrtou8_from_user(const char* s, size_t count, unsigned int base, u8* res)
{
	return from_user<10>(s, count, base, res, kstrtou8);
}

int kstrtos8_from_user(const char* s, size_t count, unsigned int base, s8* res)
{
	return from_user<10>(s, count, base, res, kstrtos8);
}

// Only the first two characters decide, so cutting a long word is harmless.
int kstrtobool_from_user(const char* s, size_t count, bool* res)
{
	constexpr size_t LIMIT = 3;
	char buf[LIMIT + 1] = {};
	if (count > LIMIT)
		count = LIMIT;
	int rv = copy_user_text(buf, s, count);
	if (rv)
		return rv;
	return kstrtobool(buf, res);
}

int parse_int_array_user(const char* ubuf, size_t count, int** array)
{
	auto* buf = static_cast<char*>(memdup_user_nul(ubuf, count));
	if (IS_ERR(buf))
		return static_cast<int>(PTR_ERR(buf));

	int nints[1];
	get_options(buf, 0, nints);
	int n = nints[0];
	if (!n) {
		kfree(buf);
		return -ENOENT;
	}
	auto* ints = static_cast<int*>(kcalloc(static_cast<size_t>(n) + 1, sizeof(int), GFP_KERNEL));
	if (!ints) {
		kfree(buf);
		return -ENOMEM;
	}
	get_options(buf, n + 1, ints);
	*array = ints;
	kfree(buf);
	return 0;
}

} // namespace tarvo
