// The text commands of /proc/mtrr: "disable=N", and "base=B size=S
// type=NAME" with byte values that must be whole pages.
#include <asm/mtrr.h>
#include <tarvo/ctype.h>
#include <tarvo/errno.h>
#include <tarvo/kstrtox.h>
#include <tarvo/string.h>

namespace tarvo {

namespace {

// The text after `word` at *p, blanks before it skipped; null when absent.
char* after(char* p, const char* word)
{
	while (isspace(*p))
		p++;
	const size_t n = strlen(word);
	return strncmp(p, word, n) ? nullptr : p + n;
}

} // namespace

int mtrr_parse_command(char* line, mtrr_command* cmd)
{
	*cmd = {};
	if (char* n = after(line, "disable=")) {
		cmd->disable = true;
		return kstrtoul(n, 0, &cmd->reg) ? -EINVAL : 0;
	}
	char* p = after(line, "base=");
	if (!p)
		return -EINVAL;
	cmd->base = simple_strtoull(p, &p, 0);
	if (!(p = after(p, "size=")))
		return -EINVAL;
	cmd->size = simple_strtoull(p, &p, 0);
	if ((cmd->base | cmd->size) & 0xfff)
		return -EINVAL;
	if (!(p = after(p, "type=")))
		return -EINVAL;
	while (isspace(*p))
		p++;
	for (unsigned int type = 0; type < MTRR_NUM_TYPES; type++) {
		if (!strcmp(p, mtrr_type_name(type))) {
			cmd->type = type;
			return 0;
		}
	}
	return -EINVAL;
}

} // namespace tarvo
