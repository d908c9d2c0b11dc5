// The entry tree: which names are accepted, where they are stored, the
// order children are kept in, and removal of directories with children.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tarvo/errno.h>
#include <tarvo/stat.h>

#include "proc_fixture.h"

using namespace tarvo;
using proc_test::ProcTree;

namespace {

std::vector<std::string> children_of(proc_dir_entry* dir)
{
	std::vector<std::string> names;
	read_lock(&proc_tree_lock);
	for (proc_dir_entry* e = proc_entry_child_at(dir, 0); e; e = proc_entry_next_sibling(e))
		names.emplace_back(e->name, e->name_length);
	read_unlock(&proc_tree_lock);
	return names;
}

proc_dir_entry* find(proc_dir_entry* dir, const std::string& name)
{
	read_lock(&proc_tree_lock);
	proc_dir_entry* e = proc_entry_find_child(dir, name.data(), unsigned(name.size()));
	read_unlock(&proc_tree_lock);
	return e;
}

} // namespace

TEST(ProcNames, ProcessNumbersAreCanonicalDecimals)
{
	struct {
		const char* name;
		unsigned int value;
	} cases[] = {
		{"0", 0}, {"123", 123}, {"0123", ~0u}, {"", ~0u}, {"12a", ~0u}, {"-1", ~0u},
		{"4294967279", 4294967279u}, {"4294967280", ~0u}, {"42949672950", ~0u},
	};
	for (auto& c : cases)
		EXPECT_EQ(proc_name_to_int(c.name, unsigned(strlen(c.name))), c.value) << c.name;
}

TEST_F(ProcTree, NamesAreAcceptedOrRefusedAsRegistered)
{
	proc_dir_entry* dir = proc_mkdir("names", nullptr);
	ASSERT_NE(dir, nullptr);
	struct {
		std::string name;
		proc_dir_entry* parent;
		bool made;
	} cases[] = {
		{"missing/b", dir, false},
		{std::string(255, 'x'), dir, true},
		{std::string(256, 'y'), dir, false},
		{"", dir, false},
		{".", dir, false},
		{"..", dir, false},
		{"123", nullptr, false},
		{"123x", nullptr, true},
		{"123", dir, true}, // numbers are refused only in the root
	};
	for (auto& c : cases) {
		proc_dir_entry* e = proc_create_single_data(c.name.c_str(), 0, c.parent, nullptr, nullptr);
		EXPECT_EQ(e != nullptr, c.made) << c.name.size() << " '" << c.name.substr(0, 12) << "'";
	}
	EXPECT_EQ(remove_proc_subtree("names", nullptr), 0);
	remove_proc_entry("123x", nullptr);
	EXPECT_EQ(find(&proc_root_entry, "123x"), nullptr);
}

TEST_F(ProcTree, ShortNamesAreStoredInline)
{
	proc_dir_entry* dir = proc_mkdir("inline", nullptr);
	proc_dir_entry* fifteen = proc_mkdir(std::string(15, 'a').c_str(), dir);
	proc_dir_entry* sixteen = proc_mkdir(std::string(16, 'b').c_str(), dir);
	ASSERT_TRUE(fifteen && sixteen);
	EXPECT_EQ(fifteen->name, fifteen->inline_name);
	EXPECT_NE(sixteen->name, sixteen->inline_name);
	EXPECT_EQ(remove_proc_subtree("inline", nullptr), 0);
}

TEST_F(ProcTree, ShorterNamesListFirstAndPathsResolve)
{
	proc_dir_entry* dir = proc_mkdir("order", nullptr);
	ASSERT_NE(proc_mkdir("ab", dir), nullptr);
	ASSERT_NE(proc_mkdir("b", dir), nullptr);
	ASSERT_NE(proc_create_single_data("order/ab/c", 0, nullptr, nullptr, nullptr), nullptr);
	ASSERT_NE(proc_mkdir("aa", dir), nullptr);
	EXPECT_EQ(children_of(dir), (std::vector<std::string>{"b", "aa", "ab"}));
	EXPECT_EQ(children_of(find(dir, "ab")), (std::vector<std::string>{"c"}));
	EXPECT_EQ(dir->link_count, 2u + 3u); // one per child directory
	EXPECT_EQ(remove_proc_subtree("order", nullptr), 0);
	EXPECT_EQ(find(&proc_root_entry, "order"), nullptr);
}

TEST_F(ProcTree, ADuplicateIsRefusedAndTheFirstKept)
{
	int first_data = 1, second_data = 2;
	proc_dir_entry* first = proc_create_single_data("dup", 0, nullptr, nullptr, &first_data);
	ASSERT_NE(first, nullptr);
	unsigned int inum = first->inode_number;
	EXPECT_EQ(proc_create_single_data("dup", 0, nullptr, nullptr, &second_data), nullptr);
	EXPECT_EQ(find(&proc_root_entry, "dup"), first);
	EXPECT_EQ(first->data, &first_data);
	// The first's number is still taken: a fresh one differs from it.
	unsigned int fresh;
	ASSERT_EQ(proc_inum_alloc(&fresh), 0);
	EXPECT_NE(fresh, inum);
	EXPECT_GE(fresh, 0xF0000000u);
	proc_inum_free(fresh);
	remove_proc_entry("dup", nullptr);
}

TEST_F(ProcTree, FileModesAndMountPoints)
{
	proc_dir_entry* plain = proc_create("mode0", 0, nullptr, nullptr);
	ASSERT_NE(plain, nullptr);
	EXPECT_EQ(plain->mode, S_IFREG | 0444);
	EXPECT_EQ(proc_create("modedir", S_IFDIR | 0555, nullptr, nullptr), nullptr);
	remove_proc_entry("mode0", nullptr);

	proc_dir_entry* mp = proc_create_mount_point("mp");
	ASSERT_NE(mp, nullptr);
	EXPECT_EQ(proc_mkdir("mp/below", nullptr), nullptr);
	proc_dir_entry* link = proc_symlink("lnk", nullptr, "self/mounts");
	ASSERT_NE(link, nullptr);
	EXPECT_STREQ(static_cast<const char*>(link->data), "self/mounts");
	EXPECT_EQ(link->size, 11);
	EXPECT_EQ(link->mode, S_IFLNK | 0777);
	remove_proc_entry("lnk", nullptr);
	remove_proc_entry("mp", nullptr);
}

TEST_F(ProcTree, PermanentEntriesStay)
{
	static const proc_entry_ops permanent = {.flags = PROC_ENTRY_PERMANENT};
	proc_dir_entry* dir = proc_mkdir("perm", nullptr);
	proc_dir_entry* keep = proc_create("keep", 0, dir, &permanent);
	ASSERT_NE(keep, nullptr);
	remove_proc_entry("keep", dir);
	EXPECT_EQ(find(dir, "keep"), keep);
	EXPECT_EQ(remove_proc_subtree("perm", nullptr), -EINVAL);
	EXPECT_EQ(remove_proc_subtree("nothing", nullptr), -ENOENT);
	// What was taken out before the permanent entry stops the walk stays
	// out; let go of the rest so that nothing is leaked.
	keep->entry_flags &= ~PDE_PERMANENT;
	proc_entry_drain(keep);
	proc_entry_put(keep);
	proc_entry_drain(dir);
	proc_entry_put(dir);
}

TEST_F(ProcTree, RemovingAFullDirectoryTakesItsChildrenAlong)
{
	// Children left behind would keep a pointer to the freed directory.
	proc_dir_entry* dir = proc_mkdir("full", nullptr);
	proc_dir_entry* sub = proc_mkdir("sub", dir);
	ASSERT_NE(proc_create_single_data("leaf", 0, sub, nullptr, nullptr), nullptr);
	proc_entry_get(sub);
	remove_proc_entry("full", nullptr);
	EXPECT_EQ(find(&proc_root_entry, "full"), nullptr);
	EXPECT_LT(atomic_read(&sub->use_count), 0); // drained
	EXPECT_FALSE(proc_entry_has_children(sub));
	proc_entry_put(sub);
}
