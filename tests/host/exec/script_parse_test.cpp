// The "#!" line table.
#include <gtest/gtest.h>

#include <string>
#include <tarvo/binfmts.h>
#include <tarvo/errno.h>

using namespace tarvo;

namespace {

struct Row {
	const char* name;
	std::string text;
	int expect;
	const char* interp;
	const char* arg;
};

std::string long_line(size_t name_len, bool blank_after)
{
	std::string s = "#!/" + std::string(name_len, 'i');
	if (blank_after)
		s += " " + std::string(300, 'a');
	return s;
}

TEST(ScriptLine, Table)
{
	const Row rows[] = {
		{"plain", "#!/bin/sh\necho", 0, "/bin/sh", nullptr},
		{"blank_before_name", "#!  \t/bin/sh\n", 0, "/bin/sh", nullptr},
		{"one_option", "#!/bin/sh -e\n", 0, "/bin/sh", "-e"},
		{"two_options_one_argument", "#!/usr/bin/env  -S  a b \t\n", 0, "/usr/bin/env", "-S  a b"},
		{"trailing_blanks", "#!/bin/sh   \n", 0, "/bin/sh", nullptr},
		{"no_hash_bang", "/bin/sh\n", -ENOEXEC, nullptr, nullptr},
		{"only_hash_bang", "#!\n", -ENOEXEC, nullptr, nullptr},
		{"only_blanks", "#!   \t \n", -ENOEXEC, nullptr, nullptr},
		{"nul_ends_name", std::string("#!/bin/sh\0 -x\n", 14), 0, "/bin/sh", nullptr},
		// 300 characters of name: it would be cut.
		{"overlong_name", long_line(300, false), -ENOEXEC, nullptr, nullptr},
		// A blank inside the 256 bytes: the argument is cut at 255.
		{"overlong_argument", long_line(100, true), 0, nullptr, nullptr},
	};
	for (const Row& r : rows) {
		char buf[256] = {};
		size_t len = r.text.size() < 256 ? r.text.size() : 256;
		memcpy(buf, r.text.data(), len);
		script_line line = {};
		int got = script_line_parse(buf, 256, &line);
		EXPECT_EQ(got, r.expect) << r.name;
		if (got || !r.interp)
			continue;
		EXPECT_STREQ(line.interp, r.interp) << r.name;
		if (r.arg) {
			EXPECT_STREQ(line.arg, r.arg) << r.name;
		} else {
			EXPECT_EQ(line.arg, nullptr) << r.name;
		}
	}
}

TEST(ScriptLine, ArgumentCutAtTheBufferEnd)
{
	std::string s = long_line(100, true);
	char buf[256];
	memcpy(buf, s.data(), 256);
	script_line line;
	ASSERT_EQ(script_line_parse(buf, 256, &line), 0);
	EXPECT_EQ(std::string(line.interp), "/" + std::string(100, 'i'));
	EXPECT_EQ(std::string(line.arg), std::string(255 - 104, 'a'));
}

} // namespace
