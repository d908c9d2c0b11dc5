// %p extensions: exact output of every form, against small fixtures of the
// records they read.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <tarvo/err.h>
#include <tarvo/fmt_services.h>
#include <tarvo/sprintf.h>

#include "fixtures.h"

namespace {

using namespace fmt_fixture;

#define F fmt_fixture::format

struct Row {
	std::string got;
	const char* want;
};

void check(std::initializer_list<Row> rows)
{
	for (const Row& r : rows)
		EXPECT_EQ(r.got, r.want);
}

void* P(unsigned long v) { return reinterpret_cast<void*>(v); }

// The hash key is process-wide and set once: the tests that need it
// ready run after this one within the binary only through this helper.
void key_ready() { tarvo::fill_pointer_hash_key(); }

TEST(Pointer, RawAndHashed)
{
	check({
		{F("%px", P(0x1234)), "0000000000001234"},
		{F("%8px|%-8px|", P(0xab), P(0xab)), "      ab|ab      |"},
		{F("%p", nullptr), "0000000000000000"},
		{F("%p", P(-12L)), "fffffffffffffff4"},
		{F("%pxyz|", P(1)), "0000000000000001|"},
	});
}

TEST(Pointer, HashBeforeKeyThenWeakThenKeyed)
{
	unsigned long h;
	tarvo::debug_boot_weak_hash = 0;
	if (tarvo::pointer_hash_value(P(0x1000), &h) == -16) {
		EXPECT_EQ(F("%p", P(0xffff888000001000)), "(____ptrval____)");
	}
	tarvo::debug_boot_weak_hash = 1;
	unsigned long long a = 0xffff888000001000ULL;
	unsigned long weak = static_cast<unsigned int>((a * 0x61c8864680b583ebULL) >> 32);
	char want[32];
	std::snprintf(want, sizeof(want), "%016lx", weak);
	EXPECT_EQ(F("%p", P(a)), want);
	tarvo::debug_boot_weak_hash = 0;

	key_ready();
	ASSERT_EQ(tarvo::pointer_hash_value(P(a), &h), 0);
	EXPECT_LE(h, 0xffffffffUL);
	std::snprintf(want, sizeof(want), "%016lx", h);
	EXPECT_EQ(F("%p", P(a)), want);
	EXPECT_EQ(F("%pZ", P(a)), want); // an unknown letter prints as plain %p

	tarvo::no_hash_pointers = true;
	EXPECT_EQ(F("%p", P(a)), "ffff888000001000");
	tarvo::no_hash_pointers = false;
}

TEST(Pointer, KernelPointerRestriction)
{
	key_ready();
	tarvo::kptr_restrict = 2;
	EXPECT_EQ(F("%pK", P(0x1234)), "0000000000000000");
	tarvo::kptr_restrict = 1;
	state().may_see_addresses = true;
	EXPECT_EQ(F("%pK", P(0x1234)), "0000000000001234");
	state().may_see_addresses = false;
	EXPECT_EQ(F("%pK", P(0x1234)), "0000000000000000");
	state().hardirq = true;
	EXPECT_EQ(F("%pK|", P(0x1234)), "        pK-error|");
	state().hardirq = false;
	tarvo::kptr_restrict = 0;
	EXPECT_EQ(F("%pK", P(0x1234)), F("%p", P(0x1234)));
}

TEST(Pointer, SymbolsAndModules)
{
	key_ready();
	EXPECT_EQ(F("%pS|%ps|%pB", P(0xffffffff81001234), P(0x10), P(0x20)), "0xffffffff81001234|0x10|0x20");
	alignas(8) unsigned char mod[1024] = {};
	std::strcpy(reinterpret_cast<char*>(mod) + 24, "e1000");
	unsigned long long base = 0xffffffffa0000000ULL;
	unsigned int size = 0x3000;
	std::memcpy(mod + 320, &base, 8);
	std::memcpy(mod + 328, &size, 4);
	state().module = reinterpret_cast<tarvo::module*>(mod);
	std::string want = "0xffffffffa0000010 [e1000@" + F("%p", P(base)) + "+0x3000]";
	EXPECT_EQ(F("%pS", P(0xffffffffa0000010)), want);
	state().module = nullptr;
}

TEST(Pointer, ErrorNamesAndStrings)
{
	key_ready();
	check({
		{F("%pe", tarvo::ERR_PTR(-12)), "-ENOMEM"},
		{F("%pe", tarvo::ERR_PTR(-4095)), "-4095"},
		{F("%pe", tarvo::ERR_PTR(-517)), "-EPROBE_DEFER"},
		{F("%10pe|", tarvo::ERR_PTR(-5)), "      -EIO|"},
		{F("%pks|%pus|%pkx", "kern", "user", "x"), "kern|user|(einval)"},
		{F("%pks", nullptr), "(null)"},
	});
	EXPECT_EQ(F("%pe", P(0x1000)), F("%p", P(0x1000)));
}

TEST(Pointer, HexBuffersAndBitmaps)
{
	const unsigned char b[] = {1, 2, 3, 0xab};
	unsigned long map1 = 0x8f;
	unsigned long map2[2] = {~0UL, 0xf};
	unsigned long sparse[2] = {0x5, 0x1};
	check({
		{F("%*ph", 3, b), "01 02 03"},
		{F("%*phN", 3, b), "010203"},
		{F("%*phC|%*phD", 4, b, 2, b), "01:02:03:ab|01-02"},
		{F("%ph", b), "01"},
		{F("%*ph|", 0, nullptr), "|"},
		{F("%*ph", 2, nullptr), "(null)"},
		{F("%*pbl", 10, &map1), "0-3,7"},
		{F("%*pb", 36, map2), "f,ffffffff"},
		{F("%*pb", 8, &map1), "8f"},
		{F("%*pb", 40, &map1), "00,0000008f"},
		{F("%*pb|", 0, &map1), "|"},
		{F("%*pbl", 65, sparse), "0,2,64"},
		{F("%*pbl", 64, map2), "0-63"},
	});
}

TEST(Pointer, MacAndIpv4)
{
	const unsigned char mac[6] = {0x00, 0x1b, 0x21, 0xab, 0xcd, 0xef};
	const unsigned char ip[4] = {192, 168, 1, 1};
	check({
		{F("%pM", mac), "00:1b:21:ab:cd:ef"},
		{F("%pMF", mac), "00-1b-21-ab-cd-ef"},
		{F("%pMR", mac), "ef:cd:ab:21:1b:00"},
		{F("%pm|%pmR", mac, mac), "001b21abcdef|efcdab211b00"},
		{F("%pI4|%pi4", ip, ip), "192.168.1.1|192.168.001.001"},
		{F("%pI4h|%pI4n|%pI4b", ip, ip, ip), "1.1.168.192|192.168.1.1|192.168.1.1"},
		{F("%16pI4|", ip), "     192.168.1.1|"},
		{F("%pIx", ip), "(%pI?)"},
		{F("%pix", ip), "(%pi?)"},
		{F("%pI4", nullptr), "(null)"},
	});
}

TEST(Pointer, Ipv6)
{
	unsigned char lo[16] = {};
	lo[15] = 1;
	unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4};
	unsigned char doc[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
	unsigned char two_runs[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1};
	unsigned char single[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
	unsigned char isatap[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0, 0x5e, 0xfe, 10, 0, 0, 1};
	unsigned char zero[16] = {};
	check({
		{F("%pI6c", lo), "::1"},
		{F("%pI6c", mapped), "::ffff:1.2.3.4"},
		{F("%pI6c", doc), "2001:db8::1"},
		{F("%pI6c", two_runs), "2001:db8::1:0:0:1"},
		{F("%pI6c", single), "2001:db8:0:1:1:1:1:1"},
		{F("%pI6c", isatap), "fe80::200:5efe:10.0.0.1"},
		{F("%pI6c", zero), "::"},
		{F("%pI6", doc), "2001:0db8:0000:0000:0000:0000:0000:0001"},
		{F("%pi6", doc), "20010db8000000000000000000000001"},
	});
}

TEST(Pointer, SocketAddresses)
{
	alignas(8) unsigned char in4[16] = {2, 0, 0x1f, 0x90, 10, 0, 0, 1};
	alignas(8) unsigned char in6[28] = {10, 0, 0x01, 0xbb, 0x00, 0x01, 0x23, 0x45};
	in6[8] = 0x20;
	in6[9] = 0x01;
	in6[10] = 0x0d;
	in6[11] = 0xb8;
	in6[23] = 1;
	unsigned int scope = 3;
	std::memcpy(in6 + 24, &scope, 4);
	alignas(8) unsigned char other[16] = {1};
	check({
		{F("%pIS", in4), "10.0.0.1"},
		{F("%pISp", in4), "10.0.0.1:8080"},
		{F("%piSp", in4), "010.000.000.001:8080"},
		{F("%pISc", in6), "2001:db8::1"},
		{F("%pIS", in6), "2001:0db8:0000:0000:0000:0000:0000:0001"},
		{F("%pISpc", in6), "[2001:db8::1]:443"},
		{F("%pISpfsc", in6), "[2001:db8::1]:443/74565%3"},
		{F("%pIS", other), "(einval)"},
	});
}

TEST(Pointer, Uuid)
{
	unsigned char u[16];
	for (int i = 0; i < 16; i++)
		u[i] = static_cast<unsigned char>(0x10 + i);
	unsigned char hi[16];
	std::memset(hi, 0xab, sizeof(hi));
	check({
		{F("%pUb", u), "10111213-1415-1617-1819-1a1b1c1d1e1f"},
		{F("%pUl", u), "13121110-1514-1716-1819-1a1b1c1d1e1f"},
		{F("%pUL", u), "13121110-1514-1716-1819-1A1B1C1D1E1F"},
		{F("%pUB", hi), "ABABABAB-ABAB-ABAB-ABAB-ABABABABABAB"},
		{F("%pU", u), "10111213-1415-1617-1819-1a1b1c1d1e1f"},
	});
}

TEST(Pointer, Escaped)
{
	const char s[] = "a\tb\x01\"\\";
	check({
		{F("%*pE", 6, s), "a\\tb\\001\"\\"},
		{F("%*pEh", 4, "a\n\x80z"), "\\x61\\x0a\\x80\\x7a"},
		{F("%*pEhp", 4, "a\n\x80z"), "a\\x0a\\x80z"},
		{F("%*pEs", 3, "a\nb"), "a\\nb"},
		{F("%*pEn", 2, "\0a"), "\\0a"},
		{F("%pE", "x"), "x"},
		{F("%*pE|", 0, nullptr), "|"},
	});
}

std::string nested(const char* outer, const char* inner, ...)
{
	va_list args;
	va_start(args, inner);
	tarvo::va_format vaf{inner, &args};
	std::string s = F(outer, &vaf, &vaf);
	va_end(args);
	return s;
}

TEST(Pointer, NestedFormat)
{
	EXPECT_EQ(nested("<%pV>", "%d-%s", 5, "x"), "<5-x>");
	EXPECT_EQ(nested("[%pV][%pV]", "%s", "a"), "[a][a]"); // the caller's list is not consumed
	char small[4];
	va_list none{};
	tarvo::va_format vaf{"abcdef", &none};
	EXPECT_EQ(tarvo::snprintf(small, sizeof(small), "%pV!", &vaf), 7);
	EXPECT_STREQ(small, "abc");
}

TEST(Pointer, AddressValuesAndFeatures)
{
	unsigned long long pa = 0xfee00000ULL;
	check({
		{F("%pa|%pap|%pad", &pa, &pa, &pa), "0x00000000fee00000|0x00000000fee00000|0x00000000fee00000"},
		{F("%pNF", &pa), "0x00000000fee00000"},
		{F("%pNx", &pa), "(%pN?)"},
		{F("%pa", nullptr), "(null)"},
	});
}

TEST(Pointer, DirectoryEntriesFilesAndDisks)
{
	dentry_rec root{&root, "/"};
	dentry_rec etc{&root, "etc"};
	dentry_rec net{&etc, "net"};
	dentry_rec conf{&net, "if.conf"};
	file_rec f{&conf};
	auto d = [](const dentry_rec* r) { return as<tarvo::dentry>(r); };
	bdev_rec sda{"sda", 0}, sda1{"sda", 1}, nvme{"nvme0n1", 2};
	check({
		{F("%pd", d(&conf)), "if.conf"},
		{F("%pd2", d(&conf)), "net/if.conf"},
		{F("%pd4", d(&conf)), "/etc/net/if.conf"},
		{F("%pd3", d(&conf)), "etc/net/if.conf"},
		{F("%pd2", d(&etc)), "/etc"},
		{F("%pd", d(&root)), "/"},
		{F("%pd3", d(&root)), "/"},
		{F("%.5pd2|", d(&conf)), "net/i|"},
		{F("%12pd|", d(&net)), "         net|"},
		{F("%pD2", as<tarvo::file>(&f)), "net/if.conf"},
		{F("%pg|%pg|%pg", as<tarvo::block_device>(&sda), as<tarvo::block_device>(&sda1),
		   as<tarvo::block_device>(&nvme)),
		 "sda|sda1|nvme0n1p2"},
		{F("%pd", nullptr), "(null)"},
	});
}

TEST(Pointer, Times)
{
	tarvo::rtc_time t = {};
	t.tm_year = 124;
	t.tm_mon = 1;
	t.tm_mday = 29;
	t.tm_hour = 7;
	t.tm_min = 5;
	t.tm_sec = 9;
	long long secs = 1709190309; // 2024-02-29T07:05:09
	check({
		{F("%ptR", &t), "2024-02-29T07:05:09"},
		{F("%ptRs", &t), "2024-02-29 07:05:09"},
		{F("%ptRd", &t), "2024-02-29"},
		{F("%ptRt", &t), "07:05:09"},
		{F("%ptRr", &t), "0124-01-29T07:05:09"},
		{F("%ptT", &secs), "2024-02-29T07:05:09"},
		{F("%ptTds", &secs), "2024-02-29"},
		{F("%22ptR|", &t), "   2024-02-29T07:05:09|"},
		{F("%ptX", &t), "(%pt?)"},
		{F("%ptR", nullptr), "(null)"},
	});
}

TEST(Pointer, ClocksAndFirmwareNodes)
{
	clk_rec c{"uart_clk"};
	fwnode_rec root{nullptr, "", "", 0};
	fwnode_rec soc{&root, "soc", "/", 0};
	fwnode_rec uart{&soc, "serial@1000", "/", 0};
	auto* n = reinterpret_cast<tarvo::fwnode_handle*>(&uart);
	check({
		{F("%pC|%pCn", as<tarvo::clk>(&c), as<tarvo::clk>(&c)), "uart_clk|uart_clk"},
		{F("%pfw", n), "/soc/serial@1000"},
		{F("%pfwP", n), "serial@1000"},
		{F("%20pfwP|", n), "         serial@1000|"},
		{F("%pfx", n), "(%pf?)"},
	});
	EXPECT_EQ(root.refs + soc.refs + uart.refs, 0);
}

TEST(Pointer, FlagNames)
{
	unsigned long page = 0x1 | 0x10 | 0x20 | (3UL << 45) | (1UL << 43);
	unsigned long page_plain = 0;
	unsigned long vma = 0x1 | 0x2 | 0x10 | 0x20 | (1UL << 40);
	unsigned int gfp_kernel = 0xcc0;
	unsigned int gfp_mix = 0xcc0 | 0x2000 | 0x1000000;
	unsigned int gfp_zero = 0;
	check({
		{F("%pGp", &page), "0x680000000031(locked|dirty|lru|section=3|zone=1)"},
		{F("%pGp", &page_plain), "0x0(section=0|zone=0)"},
		{F("%pGv", &vma), "read|write|mayread|maywrite|droppable"},
		{F("%pGg", &gfp_kernel), "GFP_KERNEL"},
		{F("%pGg", &gfp_mix), "GFP_KERNEL|__GFP_NOWARN|0x1000000"},
		{F("%pGg|", &gfp_zero), "|"},
		{F("%pGx", &gfp_zero), "(%pG?)"},
	});
}

TEST(Pointer, Resources)
{
	tarvo::resource_range io{0x3f8, 0x3ff, "serial", tarvo::IORESOURCE_IO};
	tarvo::resource_range mem{0xfee00000, 0xfee00fff, "apic", tarvo::IORESOURCE_MEM | tarvo::IORESOURCE_PREFETCH |
								    tarvo::IORESOURCE_MEM_64};
	tarvo::resource_range irq{9, 9, "acpi", tarvo::IORESOURCE_IRQ};
	tarvo::resource_range bus{0, 0xff, "pci", tarvo::IORESOURCE_BUS};
	tarvo::resource_range unset{0, 0xfff, "bar", tarvo::IORESOURCE_MEM | tarvo::IORESOURCE_UNSET};
	tarvo::resource_range unknown{1, 2, "?", 0x1};
	check({
		{F("%pR", &io), "[io  0x03f8-0x03ff]"},
		{F("%pR", &mem), "[mem 0xfee00000-0xfee00fff 64bit pref]"},
		{F("%pR", &irq), "[irq 9]"},
		{F("%pR", &bus), "[bus 00-ff]"},
		{F("%pR", &unset), "[mem size 0x00001000]"},
		{F("%pR", &unknown), "[??? 0x00000001-0x00000002 flags 0x1]"},
		{F("%pr", &io), "[io  0x03f8-0x03ff flags 0x100]"},
	});
}

TEST(Pointer, FourCharacterCodesAndUnsupported)
{
	unsigned int le = 0x56595559;	// "YUYV"
	unsigned int be = 0x80000000 | 0x34325258 | 0x01;
	check({
		{F("%p4cc", &le), "YUYV little-endian (0x56595559)"},
		{F("%p4cc", &be), "YR24 big-endian (0xb4325259)"},
		{F("%p4x", &le), "(%p4?)"},
		{F("%pO|%pOF", P(1), P(1)), "(%pO?)|(%pOF?)"},
		{F("%pA", P(1)), "(%pA?)"},
		{F("%pfoo|", P(1)), "(%pf?)|"},
	});
}

} // namespace
