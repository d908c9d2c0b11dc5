// Scripts: "#!" names an interpreter (and at most one argument); the
// argument list becomes interpreter, argument, script path, then the
// caller's arguments after the first, and the search runs again with the
// interpreter.
#include <tarvo/binfmts.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/string.h>

#include "binfmt_internal.h"

namespace tarvo {

namespace {

int load_script(bprm* b)
{
	char line[BPRM_HEADER_SIZE];
	memcpy(line, b->header_buf, sizeof(line));
	script_line sl;
	if (script_line_parse(line, sizeof(line), &sl))
		return -ENOEXEC;
	// A script reached through a descriptor that closes at exec could
	// not be opened by its interpreter.
	if (b->name_flags & BPRM_NAME_INACCESSIBLE)
		return -ENOENT;
	int err = remove_arg_zero(b);
	if (!err)
		err = copy_string_kernel(b->real_name, b);
	if (!err) {
		b->argc++;
		if (sl.arg) {
			err = copy_string_kernel(sl.arg, b);
			b->argc++;
		}
	}
	if (!err) {
		err = copy_string_kernel(sl.interp, b);
		b->argc++;
	}
	if (!err)
		err = bprm_change_interp(sl.interp, b);
	if (err)
		return err;
	file* f = open_exec(sl.interp);
	if (IS_ERR(f))
		return static_cast<int>(PTR_ERR(f));
	b->next_interpreter = f;
	return 0;
}

} // namespace

binfmt script_format = {{}, nullptr, load_script};

} // namespace tarvo
