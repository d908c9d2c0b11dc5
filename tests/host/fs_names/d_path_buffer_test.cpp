// The backwards text buffer: building, exact fits and overflow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tarvo/d_path.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>

using namespace tarvo;

namespace {

// Builds "/" + each name from the last to the first, as a walk up the tree
// does, into a buffer of buflen bytes that ends in a NUL.
std::string build(const std::vector<std::string>& names_leaf_first, int buflen, bool* fitted)
{
	std::vector<char> buf(static_cast<size_t>(buflen));
	path_text_buffer b = pb_at_end(buf.data(), buflen);
	*fitted = pb_prepend_char(&b, '\0');
	for (const std::string& n : names_leaf_first) {
		const char* chars = n.c_str();
		u32 len = static_cast<u32>(n.size());
		if (!pb_prepend_name(&b, &chars, &len)) {
			*fitted = false;
			break;
		}
	}
	char* text = pb_extract(&b);
	if (IS_ERR(text))
		return "E" + std::to_string(-PTR_ERR(text));
	return text;
}

struct build_case {
	std::vector<std::string> names; // leaf first
	int buflen;
	std::string result;
};

TEST(PathTextBuffer, BuildsBackwardsAndRefusesOverflow)
{
	const build_case cases[] = {
		{{"init"}, 64, "/init"},
		{{"bin", "usr"}, 64, "/usr/bin"},
		{{"bin", "usr"}, 9, "/usr/bin"},			     // exactly fits with its NUL
		{{"bin", "usr"}, 8, "E" + std::to_string(ENAMETOOLONG)},     // one byte short
		{{"b", "a"}, 1, "E" + std::to_string(ENAMETOOLONG)},	     // only the NUL fits
		{{}, 0, "E" + std::to_string(ENAMETOOLONG)},		     // not even the NUL
		{{std::string(100, 'x')}, 64, "E" + std::to_string(ENAMETOOLONG)},
	};
	for (const build_case& c : cases) {
		bool fitted;
		EXPECT_EQ(build(c.names, c.buflen, &fitted), c.result) << c.buflen;
		EXPECT_EQ(fitted, c.result[0] != 'E') << c.buflen;
	}
}

TEST(PathTextBuffer, OverflowKeepsTheTailThatFits)
{
	char buf[4];
	path_text_buffer b = pb_at_end(buf, sizeof(buf));
	EXPECT_FALSE(pb_prepend(&b, "abcdef", 6));
	EXPECT_EQ(b.pb_left, -1);
	EXPECT_EQ(std::string(b.pb_pos, 4), "cdef");
	EXPECT_FALSE(pb_prepend_char(&b, '/'));
	EXPECT_FALSE(pb_prepend(&b, "z", 1));
}

} // namespace
