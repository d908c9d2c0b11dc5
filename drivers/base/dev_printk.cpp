// Device messages: the "driver device: " prefix, the device information of
// the log record, and the probe-error reports.
#include <tarvo/dev_printk.h>
#include <tarvo/device.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>

namespace tarvo {

bool dev_log_tags(const device* dev, log_device_tags* tags)
{
	const char* subsys = dev->dev_class ? dev->dev_class->name : dev->bus ? dev->bus->name : nullptr;
	if (!subsys)
		return false;
	(void)sized_strscpy(tags->subsystem_name, subsys, sizeof(tags->subsystem_name));
	if (MAJOR(dev->devt)) {
		const char c = strcmp(subsys, "block") == 0 ? 'b' : 'c';
		snprintf(tags->device_name, sizeof(tags->device_name), "%c%u:%u", c, MAJOR(dev->devt),
			 MINOR(dev->devt));
	} else {
		// No network interfaces exist, so every other device is named.
		snprintf(tags->device_name, sizeof(tags->device_name), "+%s:%s", subsys, dev_name(dev));
	}
	return true;
}

int dev_vprintk_emit(int level, const device* dev, const char* fmt, va_list args)
{
	log_device_tags tags = {};
	const bool tagged = dev && dev_log_tags(dev, &tags);
	return vprintk_emit(0, level, tagged ? &tags : nullptr, fmt, args);
}

int dev_printk_emit(int level, const device* dev, const char* fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	const int ret = dev_vprintk_emit(level, dev, fmt, args);
	va_end(args);
	return ret;
}

static void dev_emit_va(int level, const char* level_prefix, const device* dev, const char* fmt, va_list* args)
{
	va_format vaf = {fmt, args};
	if (dev)
		(void)dev_printk_emit(level, dev, "%s %s: %pV", dev_driver_string(dev), dev_name(dev), &vaf);
	else
		printk("%s(NULL device *): %pV", level_prefix, &vaf);
}

void _dev_printk(const char* level, const device* dev, const char* fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	const int lvl = level[0] == KERN_SOH_ASCII && level[1] >= '0' && level[1] <= '7' ? level[1] - '0' : -1;
	dev_emit_va(lvl, level, dev, fmt, &args);
	va_end(args);
}

#define DEFINE_DEV_LEVEL(func, lvl, prefix)                             \
	void func(const device* dev, const char* fmt, ...)              \
	{                                                               \
		va_list args;                                           \
		va_start(args, fmt);                                    \
		dev_emit_va(lvl, prefix, dev, fmt, &args);              \
		va_end(args);                                           \
	}
DEFINE_DEV_LEVEL(_dev_emerg, 0, KERN_EMERG)
DEFINE_DEV_LEVEL(_dev_alert, 1, KERN_ALERT)
DEFINE_DEV_LEVEL(_dev_crit, 2, KERN_CRIT)
DEFINE_DEV_LEVEL(_dev_err, 3, KERN_ERR)
DEFINE_DEV_LEVEL(_dev_warn, 4, KERN_WARNING)
DEFINE_DEV_LEVEL(_dev_notice, 5, KERN_NOTICE)
DEFINE_DEV_LEVEL(_dev_info, 6, KERN_INFO)
#undef DEFINE_DEV_LEVEL

static int dev_probe_report(bool is_err, const device* dev, int err, const char* fmt, va_list* args)
{
	va_format vaf = {fmt, args};
	if (err == -EPROBE_DEFER) {
		char* reason = kasprintf(GFP_KERNEL, "%pV", &vaf);
		if (reason) {
			device_set_deferred_probe_reason(const_cast<device*>(dev), reason);
			kfree(reason);
		}
	} else if (err != -ENOMEM) {
		if (is_err)
			_dev_err(dev, "error %pe: %pV", ERR_PTR(err), &vaf);
		else
			_dev_warn(dev, "error %pe: %pV", ERR_PTR(err), &vaf);
	}
	return err;
}

int dev_err_probe(const device* dev, int err, const char* fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	dev_probe_report(true, dev, err, fmt, &args);
	va_end(args);
	return err;
}

int dev_warn_probe(const device* dev, int err, const char* fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	dev_probe_report(false, dev, err, fmt, &args);
	va_end(args);
	return err;
}

} // namespace tarvo
