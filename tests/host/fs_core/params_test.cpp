// Mount parameters and contexts: the parameter-table parser, the
// generic flags and "source", the 8-slot message log and the legacy
// adapter's option string.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs_fixture.h"

#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/slab.h>

using namespace tarvo;
using namespace fs_test;

namespace {

enum { OPT_RO_FLAG, OPT_ATIME, OPT_MODE, OPT_UID, OPT_FD, OPT_MODEL, OPT_OLD, OPT_SIZE, OPT_EMPTYOK, OPT_AUTO, OPT_HEX, OPT_GID };

const constant_table models[] = { { "fast", 1 }, { "slow", 2 }, { nullptr, 0 } };

const fs_parameter_spec table[] = {
	fsparam_flag("flagonly", OPT_RO_FLAG),
	fsparam_flag_no("atime", OPT_ATIME),
	fsparam_u32oct("mode", OPT_MODE),
	fsparam_typed("uid", fs_param_is_uid, OPT_UID),
	fsparam_typed("fd", fs_param_is_fd, OPT_FD, FS_PARAM_CAN_BE_EMPTY),
	fsparam_enum("model", OPT_MODEL, models),
	fsparam_typed("old", fs_param_is_bool, OPT_OLD, FS_PARAM_DEPRECATED),
	fsparam_typed("size", fs_param_is_u64, OPT_SIZE),
	fsparam_typed("emptyok", fs_param_is_bool, OPT_EMPTYOK, FS_PARAM_CAN_BE_EMPTY),
	fsparam_u32_base("auto", OPT_AUTO, 0),
	fsparam_u32_base("hex", OPT_HEX, 16),
	fsparam_typed("gid", fs_param_is_gid, OPT_GID),
	fsparam_end(),
};

struct Parser : ::testing::Test {
	void SetUp() override
	{
		log = context_log_alloc(nullptr);
		handle = { "tfs", log };
	}
	void TearDown() override
	{
		drain();
		kfree(log);
	}
	// Parses key (flag when value is null); returns the parser's result.
	int parse(const char* key, const char* value, fs_parse_result* r)
	{
		fs_param_record p{};
		p.key = key;
		std::string copy = value ? value : "";
		if (value) {
			p.kind = fs_value_is_string;
			p.string = copy.data();
			p.size = copy.size();
		} else {
			p.kind = fs_value_is_flag;
		}
		return __fs_parse(&handle, table, &p, r);
	}
	std::vector<std::string> drain()
	{
		std::vector<std::string> out;
		bool owned;
		int err;
		while (char* m = context_log_take(log, 4096, &owned, &err)) {
			out.emplace_back(m);
			if (owned)
				kfree(m);
		}
		return out;
	}
	context_log* log = nullptr;
	fc_log_handle handle{};
};

TEST_F(Parser, Table)
{
	struct row {
		const char* key;
		const char* value;
		int want;
		u64 value_out;
		bool negated;
		const char* message;
	};
	const row rows[] = {
		{ "flagonly", nullptr, OPT_RO_FLAG, 1, false, nullptr },
		{ "flagonly", "x", -EINVAL, 0, false, "e tfs: Unexpected value for 'flagonly'\n" },
		{ "atime", nullptr, OPT_ATIME, 1, false, nullptr },
		{ "noatime", nullptr, OPT_ATIME, 0, true, nullptr },
		{ "noflagonly", nullptr, -ENOPARAM, 0, false, nullptr }, // no negation allowed
		{ "mode", "755", OPT_MODE, 493, false, nullptr },
		{ "mode", "0x1ed", -EINVAL, 0, false, "e tfs: Bad value for 'mode'\n" },
		{ "mode", "", -EINVAL, 0, false, "e tfs: Bad value for 'mode'\n" },
		{ "uid", "1000", OPT_UID, 1000, false, nullptr },
		{ "uid", "4294967295", -EINVAL, 0, false, "e tfs: Invalid uid '4294967295'\n" },
		{ "uid", "4294967294", OPT_UID, 4294967294u, false, nullptr },
		{ "gid", "4294967295", -EINVAL, 0, false, "e tfs: Invalid gid '4294967295'\n" },
		{ "mode", "0755", OPT_MODE, 493, false, nullptr },
		{ "mode", "8", -EINVAL, 0, false, "e tfs: Bad value for 'mode'\n" },
		{ "auto", "0x10", OPT_AUTO, 16, false, nullptr }, // base from the prefix
		{ "auto", "010", OPT_AUTO, 8, false, nullptr },
		{ "auto", "10", OPT_AUTO, 10, false, nullptr },
		{ "auto", "4294967295", OPT_AUTO, 4294967295u, false, nullptr },
		{ "auto", "4294967296", -EINVAL, 0, false, "e tfs: Bad value for 'auto'\n" },
		{ "auto", "-1", -EINVAL, 0, false, "e tfs: Bad value for 'auto'\n" },
		{ "hex", "ff", OPT_HEX, 255, false, nullptr },
		{ "hex", "fg", -EINVAL, 0, false, "e tfs: Bad value for 'hex'\n" },
		{ "fd", "2147483647", OPT_FD, 2147483647, false, nullptr },
		{ "fd", "2147483648", -EINVAL, 0, false, "e tfs: Bad value for 'fd'\n" },
		{ "fd", "", -EINVAL, 0, false, "e tfs: Bad value for 'fd'\n" }, // even when empty is allowed
		{ "model", "slow", OPT_MODEL, 2, false, nullptr },
		{ "model", "medium", -EINVAL, 0, false, "e tfs: Bad value for 'model'\n" },
		{ "old", "yes", OPT_OLD, 1, false, "w tfs: Deprecated parameter 'old'\n" },
		{ "size", "0x10", OPT_SIZE, 16, false, nullptr },
		{ "emptyok", "", OPT_EMPTYOK, 0, false, nullptr },
		{ "unknown", "1", -ENOPARAM, 0, false, nullptr },
	};
	for (const row& r : rows) {
		fs_parse_result res{};
		int got = parse(r.key, r.value, &res);
		EXPECT_EQ(got, r.want) << r.key << "=" << (r.value ? r.value : "(flag)");
		if (got >= 0) {
			u64 v = r.want == OPT_SIZE ? res.uint_64 : (r.value ? res.uint_32 : res.boolean);
			if (r.want == OPT_OLD || r.want == OPT_EMPTYOK)
				v = res.boolean;
			EXPECT_EQ(v, r.value_out) << r.key;
			EXPECT_EQ(res.negated, r.negated) << r.key;
		}
		std::vector<std::string> msgs = drain();
		if (r.message) {
			ASSERT_EQ(msgs.size(), 1u) << r.key;
			EXPECT_EQ(msgs[0], r.message);
		} else {
			EXPECT_TRUE(msgs.empty()) << r.key << ": " << (msgs.empty() ? "" : msgs[0]);
		}
	}
}

TEST_F(Parser, LogKeepsTheNewestEight)
{
	for (int k = 1; k <= 9; k++)
		logfc(&handle, "tfs", 'i', "message %d", k);
	std::vector<std::string> msgs = drain();
	ASSERT_EQ(msgs.size(), 8u);
	EXPECT_EQ(msgs.front(), "i tfs: message 2\n");
	EXPECT_EQ(msgs.back(), "i tfs: message 9\n");
	bool owned;
	int err;
	EXPECT_EQ(context_log_take(log, 100, &owned, &err), nullptr);
	EXPECT_EQ(err, -ENODATA);
	logfc(&handle, "tfs", 'e', "a somewhat long message");
	EXPECT_EQ(context_log_take(log, 5, &owned, &err), nullptr);
	EXPECT_EQ(err, -EMSGSIZE); // and the message stays
	EXPECT_EQ(drain().size(), 1u);
}

TEST(Context, GenericFlagsAndSource)
{
	fs_context* fc = fs_context_for_mount(&memfs_type, 0);
	ASSERT_FALSE(IS_ERR(fc));
	EXPECT_EQ(vfs_parse_fs_string(fc, "ro", nullptr, 0), 0);
	EXPECT_EQ(fc->requested_flags & SB_RDONLY, SB_RDONLY);
	EXPECT_EQ(vfs_parse_fs_string(fc, "rw", nullptr, 0), 0);
	EXPECT_EQ(fc->requested_flags & SB_RDONLY, 0u);
	EXPECT_EQ(fc->changed_flags_mask & SB_RDONLY, SB_RDONLY);
	EXPECT_EQ(vfs_parse_fs_string(fc, "source", "dev0", 4), 0);
	EXPECT_STREQ(fc->source, "dev0");
	EXPECT_EQ(vfs_parse_fs_string(fc, "source", "dev1", 4), -EINVAL);
	EXPECT_EQ(vfs_parse_fs_string(fc, "bogus", "1", 1), -EINVAL);
	char opts[] = "sync,,=skipped,lazytime";
	EXPECT_EQ(generic_parse_monolithic(fc, opts), 0);
	EXPECT_TRUE(fc->requested_flags & SB_SYNCHRONOUS);
	EXPECT_TRUE(fc->requested_flags & SB_LAZYTIME);
	put_fs_context(fc);
}

namespace {
std::string legacy_seen_source, legacy_seen_options;
dentry* legacy_root;

dentry* legacy_mount(file_system_type*, int, const char* source, void* data)
{
	legacy_seen_source = source ? source : "";
	legacy_seen_options = data ? static_cast<char*>(data) : "";
	return dentry_get(legacy_root);
}
} // namespace

TEST(Context, LegacyAdapterAssemblesTheOptionString)
{
	file_system_type legacy = { .name = "oldfs", .mount = legacy_mount };
	fs_context* fc = fs_context_for_mount(&legacy, 0);
	ASSERT_FALSE(IS_ERR(fc));
	EXPECT_EQ(vfs_parse_fs_string(fc, "source", "/dev/x", 6), 0);
	EXPECT_EQ(vfs_parse_fs_string(fc, "size", "10", 2), 0);
	EXPECT_EQ(vfs_parse_fs_string(fc, "quiet", nullptr, 0), 0);
	EXPECT_EQ(vfs_parse_fs_string(fc, "bad", "a,b", 3), -EINVAL);
	char mono[] = "x=1";
	EXPECT_EQ(context_parse_monolithic(fc, mono), -EINVAL); // cannot mix
	legacy_root = mount_memfs();
	ASSERT_EQ(fc->ops->get_tree(fc), 0);
	EXPECT_EQ(legacy_seen_source, "/dev/x");
	EXPECT_EQ(legacy_seen_options, "size=10,quiet");
	// The root carries an active reference for the context to drop.
	atomic_inc(&legacy_root->d_super->active_count);
	put_fs_context(fc);
	unmount_memfs(legacy_root);
}

} // namespace
