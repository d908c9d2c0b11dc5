// Sequence buffers.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tarvo/printk.h>
#include <tarvo/seq_buf.h>
#include <tarvo/sprintf.h>

#include "fixtures.h"
#include "tarvo_host.h"

namespace {

std::string used(const tarvo::seq_buf& s) { return std::string(s.buffer, tarvo::seq_buf_used(&s)); }

TEST(SeqBuf, PutcOverflowSticks)
{
	char b[4];
	tarvo::seq_buf s;
	tarvo::seq_buf_init(&s, b, sizeof(b));
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(tarvo::seq_buf_putc(&s, 'a' + i), 0);
	EXPECT_EQ(tarvo::seq_buf_putc(&s, 'e'), -1);
	EXPECT_EQ(s.length, 5u);
	EXPECT_TRUE(tarvo::seq_buf_has_overflowed(&s));
	EXPECT_EQ(tarvo::seq_buf_putc(&s, 'f'), -1);
	EXPECT_EQ(used(s), "abcd");
}

TEST(SeqBuf, PutsAndPrintfKeepTheLastByteForTheTerminator)
{
	char b[4];
	tarvo::seq_buf s;
	tarvo::seq_buf_init(&s, b, sizeof(b));
	EXPECT_EQ(tarvo::seq_buf_puts(&s, "abc"), 0);
	EXPECT_EQ(s.length, 3u);
	EXPECT_STREQ(b, "abc");
	tarvo::seq_buf_clear(&s);
	EXPECT_EQ(tarvo::seq_buf_puts(&s, "abcd"), -1);
	EXPECT_TRUE(tarvo::seq_buf_has_overflowed(&s));

	tarvo::seq_buf_init(&s, b, sizeof(b));
	EXPECT_EQ(tarvo::seq_buf_printf(&s, "%s", "abc"), 0);
	EXPECT_EQ(s.length, 3u);
	tarvo::seq_buf_clear(&s);
	EXPECT_EQ(tarvo::seq_buf_printf(&s, "%s", "abcd"), -1);
	EXPECT_STREQ(b, "abc"); // what vsnprintf wrote stays, but does not count
	EXPECT_EQ(tarvo::seq_buf_used(&s), 4u);
	EXPECT_TRUE(tarvo::seq_buf_has_overflowed(&s));
}

TEST(SeqBuf, BytesFillToTheLastByte)
{
	char b[4];
	tarvo::seq_buf s;
	tarvo::seq_buf_init(&s, b, sizeof(b));
	EXPECT_EQ(tarvo::seq_buf_put_bytes(&s, "wxyz", 4), 0);
	EXPECT_EQ(s.length, 4u);
	EXPECT_STREQ(tarvo::seq_buf_str(&s), "wxy");
	EXPECT_EQ(tarvo::seq_buf_put_bytes(&s, "q", 1), -1);
}

TEST(SeqBuf, HexWords)
{
	char b[64];
	tarvo::seq_buf s;
	tarvo::seq_buf_init(&s, b, sizeof(b));
	const unsigned char three[] = {1, 2, 3};
	EXPECT_EQ(tarvo::seq_buf_put_hex_words(&s, three, 3), 0);
	EXPECT_EQ(used(s), "030201 ");
	tarvo::seq_buf_clear(&s);
	const unsigned char nine[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
	EXPECT_EQ(tarvo::seq_buf_put_hex_words(&s, nine, 9), 0);
	EXPECT_EQ(used(s), "0807060504030201 09 ");
	char small[10];
	tarvo::seq_buf_init(&s, small, sizeof(small));
	EXPECT_EQ(tarvo::seq_buf_put_hex_words(&s, nine, 9), -1);
}

TEST(SeqBuf, HexRows)
{
	char b[512];
	tarvo::seq_buf s;
	tarvo::seq_buf_init(&s, b, sizeof(b));
	unsigned char data[20];
	for (int i = 0; i < 20; i++)
		data[i] = static_cast<unsigned char>('A' + i);
	EXPECT_EQ(tarvo::seq_buf_dump_hex_rows(&s, "> ", 2, 20, 1, data, sizeof(data), true), 0);
	EXPECT_EQ(used(s),
		  "> 00000000: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP\n"
		  "> 00000010: 51 52 53 54                                      QRST\n");
	tarvo::seq_buf_clear(&s);
	EXPECT_EQ(tarvo::seq_buf_dump_hex_rows(&s, "", 0, 16, 4, data, 8, false), 0);
	EXPECT_EQ(used(s), "44434241 48474645\n");
	char tiny[20];
	tarvo::seq_buf_init(&s, tiny, sizeof(tiny));
	EXPECT_EQ(tarvo::seq_buf_dump_hex_rows(&s, "", 0, 16, 1, data, 20, false), -1);
}

TEST(SeqBuf, DoPrintkOneRecordPerLine)
{
	char b[32];
	tarvo::seq_buf s;
	auto& log = fmt_fixture::printed();
	tarvo::seq_buf_init(&s, b, sizeof(b));
	tarvo::seq_buf_puts(&s, "a\nb");
	log.clear();
	tarvo::seq_buf_do_printk(&s, KERN_WARNING);
	EXPECT_EQ(log, (std::vector<std::string>{KERN_WARNING "a\n", KERN_WARNING "b\n"}));
	tarvo::seq_buf_clear(&s);
	tarvo::seq_buf_puts(&s, "a\n");
	log.clear();
	tarvo::seq_buf_do_printk(&s, KERN_INFO);
	EXPECT_EQ(log, (std::vector<std::string>{KERN_INFO "a\n"}));
	tarvo::seq_buf_clear(&s);
	log.clear();
	tarvo::seq_buf_do_printk(&s, KERN_INFO);
	EXPECT_TRUE(log.empty());
}

TEST(SeqBuf, CopyOut)
{
	char b[16];
	tarvo::seq_buf s;
	tarvo::seq_buf_init(&s, b, sizeof(b));
	tarvo::seq_buf_puts(&s, "hello");
	char out[16] = {};
	EXPECT_EQ(tarvo::seq_buf_copy_out(&s, out, 5, 3), -16);
	EXPECT_EQ(tarvo::seq_buf_copy_out(&s, out, 0, 0), 0);
	EXPECT_EQ(tarvo::seq_buf_copy_out(&s, out, 2, 100), 3);
	EXPECT_EQ(std::string(out, 3), "llo");
	fmt_fixture::state().user_fault = true;
	EXPECT_EQ(tarvo::seq_buf_copy_out(&s, out, 0, 2), -14);
	fmt_fixture::state().user_fault = false;
}

TEST(SeqBuf, ZeroCapacityWarnsAndOverflows)
{
	tarvo::seq_buf s;
	char dummy;
	tarvo::seq_buf_init(&s, &dummy, 0);
	long before = tarvo_host::warnings();
	EXPECT_EQ(tarvo::seq_buf_putc(&s, 'a'), -1);
	EXPECT_EQ(s.length, 1u);
	EXPECT_EQ(tarvo::seq_buf_puts(&s, "a"), -1);
	EXPECT_EQ(tarvo::seq_buf_printf(&s, "a"), -1);
	EXPECT_EQ(tarvo::seq_buf_put_bytes(&s, "a", 1), -1);
	EXPECT_STREQ(tarvo::seq_buf_str(&s), "");
	EXPECT_EQ(tarvo_host::warnings(), before + 5);
}

TEST(SeqBuf, PathsAndSequentialFiles)
{
	char b[32];
	tarvo::seq_buf s;
	tarvo::seq_buf_init(&s, b, sizeof(b));
	fmt_fixture::path_rec p{"/mnt/my disk"};
	auto* path = reinterpret_cast<const tarvo::path*>(&p);
	tarvo::seq_buf_puts(&s, "at ");
	EXPECT_EQ(tarvo::seq_buf_put_path(&s, path, " "), 15);
	EXPECT_EQ(used(s), "at /mnt/my\\040disk");
	fmt_fixture::seq_file_text().clear();
	EXPECT_EQ(tarvo::seq_buf_emit_to_seq_file(nullptr, &s), 0);
	EXPECT_EQ(fmt_fixture::seq_file_text(), "at /mnt/my\\040disk");

	char small[8];
	tarvo::seq_buf_init(&s, small, sizeof(small));
	EXPECT_EQ(tarvo::seq_buf_put_path(&s, path, ""), -1);
	EXPECT_TRUE(tarvo::seq_buf_has_overflowed(&s));
	EXPECT_EQ(tarvo::seq_buf_put_path(&s, path, ""), -1);
}

TEST(SeqBuf, FormatCaptured)
{
	unsigned int words[16];
	tarvo::bprintf(words, 16, "%d-%s", 42, "x");
	char b[8];
	tarvo::seq_buf s;
	tarvo::seq_buf_init(&s, b, sizeof(b));
	EXPECT_EQ(tarvo::seq_buf_format_captured(&s, "%d-%s", words), 0);
	EXPECT_EQ(used(s), "42-x");
	EXPECT_EQ(tarvo::seq_buf_format_captured(&s, "%d-%s", words), -1);
}

} // namespace
