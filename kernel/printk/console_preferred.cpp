// The table of preferred consoles, filled from "console=" and by platform
// code, and the matching of registering consoles against it.
#include <tarvo/ctype.h>
#include <tarvo/errno.h>
#include <tarvo/kstrtox.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>

#include "console_preferred.h"
#include "internal.h"

namespace tarvo {

preferred_console preferred_consoles[MAX_PREFERRED_CONSOLES]; // console list lock
int preferred_console_index = -1;
int console_set_on_cmdline;

namespace {

bool entry_used(const preferred_console& entry) { return entry.driver_name[0] || entry.dev_path[0]; }

} // namespace

int add_preferred_entry(const char* name, short index, const char* devname, char* options, bool user)
{
	if (!name && !devname)
		return -EINVAL;
	if (name && index < 0)
		return -EINVAL;

	int i;
	for (i = 0; i < MAX_PREFERRED_CONSOLES && entry_used(preferred_consoles[i]); i++) {
		preferred_console& entry = preferred_consoles[i];
		bool same_name = name && !strcmp(entry.driver_name, name) && entry.index == index;
		bool same_path = devname && !strcmp(entry.dev_path, devname);
		if (same_name || same_path) {
			preferred_console_index = i;
			if (user) {
				entry.user_given = true;
				console_set_on_cmdline = 1;
			}
			return 0;
		}
	}
	if (i == MAX_PREFERRED_CONSOLES)
		return -E2BIG;

	preferred_console& entry = preferred_consoles[i];
	preferred_console_index = i;
	if (name)
		(void)strscpy(entry.driver_name, name);
	if (devname)
		(void)strscpy(entry.dev_path, devname);
	entry.options = options;
	entry.index = index;
	if (user) {
		entry.user_given = true;
		console_set_on_cmdline = 1;
	}
	return 0;
}

int add_preferred_console_entry(const char* name, short index, char* options)
{
	return add_preferred_entry(name, index, nullptr, options, false);
}

// "console=": a driver name with a line number ("ttyS0,115200n8"), a bare
// line number of ttyS, a device path ("name:bus.device"), or nothing
// (the null console).
int console_param(char* value)
{
	static char buf[CONSOLE_NAME_PARAM_SIZE];
	if (!value || !*value || !strcmp(value, "null"))
		return add_preferred_entry("ttynull", 0, nullptr, nullptr, true);

	bool devpath = strchr(value, ':') != nullptr;
	if (devpath)
		(void)strscpy(buf, value, sizeof(buf));
	else if (isdigit(value[0]))
		scnprintf(buf, sizeof(buf), "ttyS%s", value);
	else
		(void)strscpy(buf, value, sizeof(buf));

	char* options = strchr(value, ',');
	if (options)
		*options++ = '\0';

	if (devpath) {
		char* comma = strchr(buf, ',');
		if (comma)
			*comma = '\0';
		return add_preferred_entry(nullptr, -1, buf, options, true);
	}

	// The name ends at the first digit or ','; the digits are the index.
	char* s = buf;
	while (*s && !isdigit(*s) && *s != ',')
		s++;
	unsigned long index = isdigit(*s) ? simple_strtoul(s, nullptr, 10) : 0;
	*s = '\0';
	if (index > 0x7fff)
		return -EINVAL;
	// The driver name is kept at 16 bytes; a longer one cannot match.
	if (strlen(buf) >= sizeof(preferred_consoles[0].driver_name))
		return -EINVAL;
	return add_preferred_entry(buf, static_cast<short>(index), nullptr, options, true);
}

int match_devname_and_update_preferred_console(const char* devname, const char* name, short index)
{
	if (!devname || !*devname || !name || !*name || index < 0)
		return -EINVAL;
	console_list_lock();
	for (int i = 0; i < MAX_PREFERRED_CONSOLES && entry_used(preferred_consoles[i]); i++) {
		preferred_console& entry = preferred_consoles[i];
		if (!entry.dev_path[0] || strcmp(entry.dev_path, devname))
			continue;
		pr_info("printk: associate the preferred console \"%s\" with \"%s%d\"\n", devname, name, index);
		(void)strscpy(entry.driver_name, name);
		entry.index = index;
		console_list_unlock();
		return 0;
	}
	console_list_unlock();
	return -ENOENT;
}

int enable_if_preferred(console* con, bool user)
{
	int i;
	for (i = 0; i < MAX_PREFERRED_CONSOLES && entry_used(preferred_consoles[i]); i++) {
		preferred_console& entry = preferred_consoles[i];
		if (!entry.driver_name[0]) // a device path not bound yet
			continue;
		if (entry.user_given != user)
			continue;
		if (con->match && !con->match(con, entry.driver_name, entry.index, entry.options)) {
			// The driver claimed the entry and set itself up.
		} else {
			if (strcmp(entry.driver_name, con->name))
				continue;
			if (con->index >= 0) {
				if (con->index != entry.index)
					continue;
			} else {
				con->index = static_cast<s16>(entry.index);
			}
			int err = console_call_setup(con, entry.options);
			if (err)
				return err;
		}
		con->flags |= CON_ENABLED;
		if (i == preferred_console_index)
			con->flags |= CON_CONSDEV;
		return 0;
	}
	// A console its driver enabled itself is accepted as well.
	if (i < MAX_PREFERRED_CONSOLES && !user && (con->flags & CON_ENABLED))
		return 0;
	return -ENOENT;
}

void preferred_consoles_reset()
{
	memset(preferred_consoles, 0, sizeof(preferred_consoles));
	preferred_console_index = -1;
	console_set_on_cmdline = 0;
}

} // namespace tarvo
