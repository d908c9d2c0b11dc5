// Device messages: every message names the driver and the device and
// carries the device's subsystem and identifier in its log record.
#pragma once

#include <tarvo/compiler.h>
#include <tarvo/printk.h>

namespace tarvo {

struct device;

// Fills the record's device information; false when the device has neither
// class nor bus (no information).
bool dev_log_tags(const device* dev, log_device_tags* tags);

int dev_vprintk_emit(int level, const device* dev, const char* fmt, va_list args) __printf(3, 0);
int dev_printk_emit(int level, const device* dev, const char* fmt, ...) __printf(3, 4);
void _dev_printk(const char* level, const device* dev, const char* fmt, ...) __printf(3, 4);
void _dev_emerg(const device* dev, const char* fmt, ...) __printf(2, 3);
void _dev_alert(const device* dev, const char* fmt, ...) __printf(2, 3);
void _dev_crit(const device* dev, const char* fmt, ...) __printf(2, 3);
void _dev_err(const device* dev, const char* fmt, ...) __printf(2, 3);
void _dev_warn(const device* dev, const char* fmt, ...) __printf(2, 3);
void _dev_notice(const device* dev, const char* fmt, ...) __printf(2, 3);
void _dev_info(const device* dev, const char* fmt, ...) __printf(2, 3);

// A deferral only records why (shown by the deferred-probe list); -ENOMEM
// is not logged; anything else is logged with its symbolic name.
int dev_err_probe(const device* dev, int err, const char* fmt, ...) __printf(3, 4);
int dev_warn_probe(const device* dev, int err, const char* fmt, ...) __printf(3, 4);

} // namespace tarvo

#define dev_emerg(dev, fmt, ...) ::tarvo::_dev_emerg(dev, fmt, ##__VA_ARGS__)
#define dev_alert(dev, fmt, ...) ::tarvo::_dev_alert(dev, fmt, ##__VA_ARGS__)
#define dev_crit(dev, fmt, ...) ::tarvo::_dev_crit(dev, fmt, ##__VA_ARGS__)
#define dev_err(dev, fmt, ...) ::tarvo::_dev_err(dev, fmt, ##__VA_ARGS__)
#define dev_warn(dev, fmt, ...) ::tarvo::_dev_warn(dev, fmt, ##__VA_ARGS__)
#define dev_notice(dev, fmt, ...) ::tarvo::_dev_notice(dev, fmt, ##__VA_ARGS__)
#define dev_info(dev, fmt, ...) ::tarvo::_dev_info(dev, fmt, ##__VA_ARGS__)
// Debug messages are compiled out; the arguments are still checked.
#define dev_dbg(dev, fmt, ...)                                       \
	do {                                                         \
		if (0)                                               \
			::tarvo::_dev_info(dev, fmt, ##__VA_ARGS__); \
	} while (0)
