// Printing into the log and onto consoles: levels, continuation lines,
// console line formats and thresholds, the loss note, the extended record
// and /dev/kmsg, the syslog actions, rate limiting, taint texts, warning
// reports, dumpers and the panic sequence.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <tarvo/kmsg_dump.h>
#include <tarvo/panic.h>
#include <tarvo/ratelimit.h>
#include <tarvo/reboot.h>

#include "../../../kernel/printk/console_preferred.h"
#include "../../../kernel/printk/internal.h"
#include "../../../kernel/printk/kmsg.h"
#include "tarvo_host.h"

namespace {
thread_local tarvo::u32 test_pid = 1;
tarvo::u64 test_clock_ns;
} // namespace

// The running context as the tests set it.
namespace tarvo {

u64 local_clock() { return test_clock_ns; }
u32 log_current_pid() { return test_pid; }
} // namespace tarvo

// The machine's busy wait, counted instead of spent; each wait also notes
// whether oops reports were allowed while it ran.
namespace {
unsigned long delayed_ms;
bool printing_allowed_while_delayed;
} // namespace

namespace tarvo {
void mdelay(unsigned long ms)
{
	delayed_ms += ms;
	printing_allowed_while_delayed = printing_allowed_while_delayed || oops_print_allowed();
}
} // namespace tarvo

namespace tarvo {
namespace {

std::string captured;

void capture_write(console*, const char* text, u32 len) { captured.append(text, len); }

struct record {
	log_record_info info;
	std::string text;
};

record record_at(u64 seq)
{
	record r{};
	char buf[2048];
	log_record rec{ &r.info, buf, sizeof(buf) };
	EXPECT_TRUE(log_ring_read_valid(log_current_ring, seq, &rec));
	EXPECT_EQ(r.info.seq, seq);
	r.text.assign(buf, r.info.text_len);
	return r;
}

// The newest record; one without a final newline stays open (and
// unreadable) until another is stored, so a sync record follows it.
record newest_record()
{
	u64 seq = log_ring_next_reserve_seq(log_current_ring) - 1;
	test_pid++;
	pr_debug("sync\n");
	test_pid--;
	return record_at(seq);
}

// Runs first: taint bits are never cleared.
TEST(Taint, Texts)
{
	EXPECT_STREQ(taint_text(), "Not tainted");
	add_taint(TAINT_WARN, true);
	EXPECT_STREQ(taint_text(), "Tainted:         W         ");
	EXPECT_STREQ(taint_text_verbose(), "Tainted: [W]=WARN");
	add_taint(TAINT_USER, true);
	EXPECT_STREQ(taint_text_verbose(), "Tainted: [U]=USER, [W]=WARN");
	EXPECT_TRUE(test_taint(TAINT_USER));
	EXPECT_FALSE(test_taint(TAINT_DIE));
}

class Printk : public ::testing::Test {
protected:
	console con{};

	void SetUp() override
	{
		preferred_consoles_reset();
		con = console{};
		strcpy(con.name, "cap");
		con.write = capture_write;
		con.index = -1;
		register_console(&con);
		ASSERT_TRUE(con.flags & CON_ENABLED);
		captured.clear();
		console_level = 7;
		ignore_loglevel = false;
		print_time_stamps = true;
		console_line_format = console_line_format_kind::plain;
		test_clock_ns = 0;
	}

	void TearDown() override
	{
		(void)unregister_console(&con);
		console_level = 7;
	}
};

TEST_F(Printk, LevelPrefixAndDefaultLevel)
{
	const struct {
		const char* format;
		int level;
		const char* text;
	} cases[] = {
		{ "plain\n", 4, "plain" },
		{ KERN_ERR "error\n", 3, "error" },
		{ KERN_INFO KERN_ERR "first digit wins\n", 6, "first digit wins" },
		{ "\001x stays\n", 4, "\001x stays" },
		{ KERN_DEBUG "\n", 7, "" },
	};
	for (const auto& c : cases) {
		EXPECT_GT(_printk("%s", c.format) + 1, 0);
		record r = newest_record();
		EXPECT_EQ(r.info.level, c.level) << c.format;
		EXPECT_EQ(r.text, c.text);
		EXPECT_TRUE(r.info.flags & rec_flag_newline);
		EXPECT_EQ(r.info.facility, 0);
	}
}

TEST_F(Printk, ContinuationOfTheSameWriterAppends)
{
	test_pid = 42;
	u64 before = log_ring_next_reserve_seq(log_current_ring);
	pr_info("start");
	pr_cont(" middle");
	pr_cont(" end");
	pr_cont("\n"); // only ends the line
	EXPECT_EQ(log_ring_next_reserve_seq(log_current_ring), before + 1);
	record r = newest_record();
	EXPECT_EQ(r.text, "start middle end");
	EXPECT_EQ(r.info.writer_id, 42u);

	// After a terminated record, or from another writer: a new record.
	pr_cont("after newline\n");
	r = newest_record();
	EXPECT_EQ(r.text, "after newline");
	EXPECT_TRUE(r.info.flags & rec_flag_cont);
	pr_info("open");
	test_pid = 43;
	pr_cont("other writer\n");
	EXPECT_EQ(newest_record().text, "other writer");
	test_pid = 1;
}

TEST_F(Printk, OverlongMessageIsCutWithoutMarker)
{
	std::string big(5000, 'y');
	EXPECT_EQ(_printk("%s\n", big.c_str()), 1023);
	EXPECT_EQ(newest_record().text, std::string(1023, 'y'));
}

TEST_F(Printk, ConsoleLineFormats)
{
	test_clock_ns = 1500000000ULL;
	pr_info("two\nlines\n");
	EXPECT_EQ(captured, "[    1.500000] two\n[    1.500000] lines\n");

	captured.clear();
	console_line_format = console_line_format_kind::syslog;
	pr_info("two\nlines\n");
	EXPECT_EQ(captured, "<6>[    1.500000] two\n<6>[    1.500000] lines\n");

	captured.clear();
	print_time_stamps = false;
	pr_err("no time\n");
	EXPECT_EQ(captured, "<3>no time\n");
}

TEST_F(Printk, ConsoleLevelThresholds)
{
	// loglevel=N, "quiet" (4) and "debug" (10) set console_level.
	const struct {
		int threshold;
		bool ignore;
		int level;
		bool printed;
	} cases[] = {
		{ 7, false, 6, true },	 { 7, false, 7, false }, { 4, false, 3, true },	{ 4, false, 4, false },
		{ 10, false, 7, true },	 { 1, false, 0, true },	 { 1, false, 1, false }, { 1, true, 7, true },
	};
	for (const auto& c : cases) {
		console_level = c.threshold;
		ignore_loglevel = c.ignore;
		captured.clear();
		u64 next = log_ring_next_seq(log_current_ring);
		_printk("\001%cmessage\n", '0' + c.level);
		EXPECT_EQ(!captured.empty(), c.printed) << c.threshold << " " << c.level;
		// Suppressed or not, the console's position moves past it.
		EXPECT_EQ(con.next_seq, next + 1);
	}
}

TEST_F(Printk, LostRecordsAreReportedWithTheNextLine)
{
	console_stop(&con);
	u64 stale = con.next_seq;
	u64 filler0 = log_ring_next_reserve_seq(log_current_ring);
	for (int i = 0; i < 5000; i++)
		pr_info("filler %d\n", i);
	console_start(&con);
	captured.clear();
	pr_info("wake\n");
	unsigned long lost;
	int first_printed;
	ASSERT_EQ(sscanf(captured.c_str(), "** %lu printk messages dropped **\n[    0.000000] filler %d", &lost,
			 &first_printed), 2)
		<< captured.substr(0, 100);
	EXPECT_EQ(lost, filler0 + static_cast<u64>(first_printed) - stale);
	EXPECT_GT(lost, 0u);
	EXPECT_NE(captured.find("] filler 4999\n"), std::string::npos);
	EXPECT_NE(captured.find("wake\n"), std::string::npos);
}

// Several CPUs print at once through one legacy console: the console lock
// passes between them; every record is either printed whole or counted in
// a loss note.
TEST_F(Printk, ConcurrentWritersAndTheLossNote)
{
#if defined(__SANITIZE_THREAD__)
	GTEST_SKIP() << "readers copy records that writers may recycle, by design";
#endif
	log_percpu_ready = true;
	u64 first = log_ring_next_reserve_seq(log_current_ring);
	constexpr int cpus = 6;
	constexpr int per_cpu = 3000;
	std::vector<std::thread> threads;
	for (int c = 0; c < cpus; c++) {
		threads.emplace_back([c] {
			tarvo_host::set_current_cpu(static_cast<unsigned int>(20 + c));
			test_pid = static_cast<u32>(100 + c);
			for (int n = 0; n < per_cpu; n++)
				pr_info("cpu %d line %d %s\n", c, n, "................................................");
		});
	}
	for (auto& t : threads)
		t.join();
	tarvo_host::set_current_cpu(0);
	pr_info("done\n");
	log_percpu_ready = false;

	long printed = 0, lost = 0;
	size_t pos = 0;
	while (pos < captured.size()) {
		size_t end = captured.find('\n', pos);
		ASSERT_NE(end, std::string::npos);
		std::string line = captured.substr(pos, end - pos);
		pos = end + 1;
		unsigned long dropped;
		int c, n;
		if (sscanf(line.c_str(), "** %lu printk messages dropped **", &dropped) == 1) {
			lost += static_cast<long>(dropped);
		} else if (sscanf(line.c_str(), "[    0.000000] cpu %d line %d", &c, &n) == 2) {
			// Whole, or shortened with the marker when the first try found no room.
			bool whole = line.size() > 48 && line.compare(line.size() - 48, 48, std::string(48, '.')) == 0;
			bool marked = line.size() > 11 && line.compare(line.size() - 11, 11, "<truncated>") == 0;
			EXPECT_TRUE(whole || marked) << line;
			printed++;
		} else {
			EXPECT_EQ(line, "[    0.000000] done") << "unexpected line";
		}
	}
	// A message whose text found no room leaves a record without text
	// (readers skip it, consoles count it as lost) and may then be stored
	// shortened; one that found no descriptor is dropped. On the host a
	// descheduled writer holding a reservation makes both happen.
	u64 stored = log_ring_next_reserve_seq(log_current_ring) - first - 1; // "done" excluded
	EXPECT_GT(printed, 0);
	EXPECT_EQ(printed + lost, static_cast<long>(stored));
}

TEST(LogFormat, ExtendedRecord)
{
	log_record_info info{};
	info.level = 6;
	info.seq = 5;
	info.time_ns = 1500000;
	char out[2048];
	u32 len = log_format_extended(out, sizeof(out), info, "abc", 3);
	EXPECT_EQ(std::string(out, len), "6,5,1500,-;abc\n");

	info.flags = rec_flag_cont;
	info.facility = 1;
	info.level = 4;
	strcpy(info.device_tags.subsystem_name, "pci");
	strcpy(info.device_tags.device_name, "+pci:0000:00:01.0");
	len = log_format_extended(out, sizeof(out), info, "a\tb\\c\xff", 6);
	EXPECT_EQ(std::string(out, len),
		  "12,5,1500,c;a\\x09b\\x5cc\\xff\n SUBSYSTEM=pci\n DEVICE=+pci:0000:00:01.0\n");
}

TEST(LogFormat, LinesAreCutToTheBuffer)
{
	log_record_info info{};
	info.level = 6;
	info.text_len = 11;
	char buf[32] = "aaaa\nbbbbbb";
	// "[    0.000000] " is 15 bytes: the first line fits, the second is cut.
	u32 len = log_format_console_lines(buf, sizeof(buf), info, false, true);
	// The second line does not fit even cut: it is dropped.
	EXPECT_EQ(std::string(buf, len), "[    0.000000] aaaa\n");
	EXPECT_EQ(buf[len], '\0');
}

// /dev/kmsg reads and writes as its file does them, with kernel buffers.
long kmsg_read_into(kmsg_reader* reader, char* buf, size_t count, bool nonblock)
{
	long len = kmsg_read_record(reader, count, nonblock);
	if (len > 0)
		memcpy(buf, reader->buffers.outbuf, static_cast<size_t>(len));
	return len;
}

long kmsg_write_from(kmsg_reader* reader, const char* text, size_t count)
{
	if (long verdict = kmsg_write_admit(reader, count, "test"))
		return verdict;
	kmsg_store_text(std::string(text, count).c_str());
	return static_cast<long>(count);
}

TEST_F(Printk, KmsgWriteSetsLevelAndFacility)
{
	kmsg_reader reader;
	kmsg_reader_init(&reader);
	devkmsg_mode = DEVKMSG_ON;
	const struct {
		const char* text;
		int facility, level;
		const char* stored;
	} cases[] = {
		{ "<12>hello", 1, 4, "hello" },
		{ "<3>x", 1, 3, "x" },
		{ "<abc>x", 1, 4, "<abc>x" },
		{ "<30>daemon", 3, 6, "daemon" },
	};
	for (const auto& c : cases) {
		EXPECT_EQ(kmsg_write_from(&reader, c.text, strlen(c.text)), static_cast<long>(strlen(c.text)));
		record r = newest_record();
		EXPECT_EQ(r.info.facility, c.facility) << c.text;
		EXPECT_EQ(r.info.level, c.level) << c.text;
		EXPECT_EQ(r.text, c.stored);
	}
	std::string big(1025, 'z');
	EXPECT_EQ(kmsg_write_from(&reader, big.c_str(), big.size()), -EINVAL);
	devkmsg_mode = DEVKMSG_RATELIMIT;
}

TEST_F(Printk, KmsgReadOneRecordPerCall)
{
	kmsg_reader reader;
	kmsg_reader_init(&reader);
	ASSERT_EQ(kmsg_seek(&reader, 0, 2), 0); // end
	test_clock_ns = 1500000;
	pr_info("abc\n");
	pr_info("a record that needs more than ten bytes\n");
	char buf[128];
	long len = kmsg_read_into(&reader, buf, sizeof(buf), true);
	ASSERT_GT(len, 0);
	std::string text(buf, static_cast<size_t>(len));
	EXPECT_TRUE(std::regex_match(text, std::regex("6,[0-9]+,1500,-;abc\n"))) << text;
	EXPECT_EQ(kmsg_read_into(&reader, buf, 10, true), -EINVAL); // consumed
	EXPECT_EQ(kmsg_read_into(&reader, buf, sizeof(buf), true), -EAGAIN);
	EXPECT_EQ(kmsg_seek(&reader, 1, 0), -ESPIPE);

	// A reader that fell behind the ring learns it once.
	ASSERT_EQ(kmsg_seek(&reader, 0, 0), 0);
	reader.next_seq = 0;
	for (int i = 0; i < 5000; i++)
		pr_debug("filler\n");
	EXPECT_EQ(kmsg_read_into(&reader, buf, sizeof(buf), true), -EPIPE);
	EXPECT_GT(kmsg_read_into(&reader, buf, sizeof(buf), true), 0);
}

TEST(Kmsg, DevkmsgModeWords)
{
	unsigned int mode;
	EXPECT_EQ(devkmsg_mode_parse("on", &mode), 2);
	EXPECT_EQ(mode, DEVKMSG_ON);
	EXPECT_EQ(devkmsg_mode_parse("off\n", &mode), 3);
	EXPECT_EQ(mode, DEVKMSG_OFF);
	EXPECT_EQ(devkmsg_mode_parse("ratelimit", &mode), 9);
	EXPECT_EQ(mode, DEVKMSG_RATELIMIT);
	EXPECT_EQ(devkmsg_mode_parse("maybe", &mode), -EINVAL);
}

TEST_F(Printk, SyslogActions)
{
	EXPECT_EQ(syslog_action_run(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 0, 0), -EINVAL);
	EXPECT_EQ(syslog_action_run(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 9, 0), -EINVAL);
	EXPECT_EQ(syslog_action_run(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 1, 0), 0);
	EXPECT_EQ(console_level, 1);
	EXPECT_EQ(syslog_action_run(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 7, 0), 0);
	EXPECT_EQ(syslog_action_run(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0, 0), 0);
	EXPECT_EQ(console_level, 1);
	EXPECT_EQ(syslog_action_run(SYSLOG_ACTION_CONSOLE_ON, nullptr, 0, 0), 0);
	EXPECT_EQ(console_level, 7);
	EXPECT_EQ(syslog_action_run(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, 0), 131072);
	EXPECT_EQ(syslog_action_run(42, nullptr, 0, 0), -EINVAL);

	// Read all returns the newest records that fit, as syslog lines.
	EXPECT_EQ(syslog_action_run(SYSLOG_ACTION_CLEAR, nullptr, 0, 0), 0);
	test_clock_ns = 2000000000ULL;
	pr_info("one\n");
	pr_err("two\n");
	char buf[64];
	long len = syslog_action_run(SYSLOG_ACTION_READ_ALL, buf, sizeof(buf), 0);
	EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "<6>[    2.000000] one\n<3>[    2.000000] two\n");
	len = syslog_action_run(SYSLOG_ACTION_READ_ALL, buf, 30, 0);
	EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "<3>[    2.000000] two\n");
}

TEST(ConsoleParam, PreferredTable)
{
	preferred_consoles_reset();
	const struct {
		const char* value;
		const char* name;
		int index;
		const char* options;
	} cases[] = {
		{ "ttyS0,115200n8", "ttyS", 0, "115200n8" },
		{ "1", "ttyS", 1, nullptr },
		{ "tty", "tty", 0, nullptr },
		{ "", "ttynull", 0, nullptr },
		{ "hvc3", "hvc", 3, nullptr },
	};
	int slot = 0;
	for (const auto& c : cases) {
		char value[64];
		strcpy(value, c.value);
		ASSERT_EQ(console_param(value), 0) << c.value;
		const preferred_console& e = preferred_consoles[slot++];
		EXPECT_STREQ(e.driver_name, c.name);
		EXPECT_EQ(e.index, c.index);
		if (c.options)
			EXPECT_STREQ(e.options, c.options);
		else
			EXPECT_EQ(e.options, nullptr);
		EXPECT_TRUE(e.user_given);
	}
	char null_value[] = "null";
	EXPECT_EQ(console_param(null_value), 0); // the same entry as ""
	EXPECT_EQ(preferred_console_index, 3);
	char overlong[] = "averyveryverylongconsolename0";
	EXPECT_EQ(console_param(overlong), -EINVAL);
	char huge_index[] = "ttyS99999999999999999999";
	EXPECT_EQ(console_param(huge_index), -EINVAL);
	char more[][8] = { "ttyS2", "ttyS3", "ttyS4", "ttyS5" };
	EXPECT_EQ(console_param(more[0]), 0);
	EXPECT_EQ(console_param(more[1]), 0);
	EXPECT_EQ(console_param(more[2]), 0);
	EXPECT_EQ(console_param(more[3]), -E2BIG); // a ninth entry
	preferred_consoles_reset();
}

TEST(RateLimit, Texts)
{
	log_percpu_ready = false;
	jiffies = 1000;
	rate_limit_state rs = RATELIMIT_STATE_INIT(500, 10);
	int allowed = 0;
	for (int i = 0; i < 11; i++)
		allowed += ___ratelimit(&rs, "caller");
	EXPECT_EQ(allowed, 10);
	EXPECT_EQ(rs.missed, 1);
	jiffies = 1501;
	EXPECT_EQ(___ratelimit(&rs, "caller"), 1);
	record report = newest_record();
	EXPECT_EQ(report.text, "caller: 1 callbacks suppressed");
	EXPECT_EQ(report.info.level, 4);

	rate_limit_state off = RATELIMIT_STATE_INIT(0, 0);
	EXPECT_EQ(___ratelimit(&off, "x"), 1);
	EXPECT_EQ(off.missed, 0);
	rate_limit_state none = RATELIMIT_STATE_INIT(500, 0);
	EXPECT_EQ(___ratelimit(&none, "x"), 0);
	EXPECT_EQ(none.missed, 1);
	rate_limit_state quiet = RATELIMIT_STATE_INIT(500, 1);
	quiet.flags = ratelimit_report_on_release;
	u64 next = log_ring_next_seq(log_current_ring);
	(void)___ratelimit(&quiet, "x");
	(void)___ratelimit(&quiet, "x");
	jiffies = 3000;
	(void)___ratelimit(&quiet, "x");
	EXPECT_EQ(log_ring_next_seq(log_current_ring), next);
	EXPECT_EQ(quiet.missed, 1);
}

TEST_F(Printk, WarningReport)
{
	int count = atomic_read(&warn_count);
	report_warning(nullptr, 0, reinterpret_cast<void*>(0xffffffff81234567UL), TAINT_WARN, nullptr, nullptr,
		       nullptr);
	EXPECT_TRUE(std::regex_search(captured, std::regex("WARNING: CPU: 0 PID: 1 at \\S+\n"))) << captured;
	EXPECT_NE(captured.find("Modules linked in:"), std::string::npos);
	EXPECT_NE(captured.find("---[ end trace 0000000000000000 ]---\n"), std::string::npos);
	EXPECT_TRUE(test_taint(TAINT_WARN));
	EXPECT_EQ(atomic_read(&warn_count), count + 1);
}

int dumps[KMSG_DUMP_MAX];
std::string dumped_line;

void test_dump(log_dumper*, kmsg_dump_detail* detail)
{
	dumps[detail->reason]++;
	log_dump_cursor iter;
	kmsg_dump_rewind(&iter);
	char buf[4096];
	size_t len;
	if (kmsg_dump_get_buffer(&iter, false, buf, sizeof(buf), &len))
		dumped_line.assign(buf, len);
}

TEST_F(Printk, DumpersByReason)
{
	log_dumper dumper{};
	dumper.dump = test_dump;
	ASSERT_EQ(kmsg_dump_register(&dumper), 0);
	EXPECT_EQ(kmsg_dump_register(&dumper), -EBUSY);
	pr_info("last words\n");
	for (int reason : { KMSG_DUMP_PANIC, KMSG_DUMP_OOPS, KMSG_DUMP_EMERG, KMSG_DUMP_SHUTDOWN })
		kmsg_dump(reason);
	EXPECT_EQ(dumps[KMSG_DUMP_PANIC], 1);
	EXPECT_EQ(dumps[KMSG_DUMP_OOPS], 1);
	EXPECT_EQ(dumps[KMSG_DUMP_EMERG], 0);
	EXPECT_EQ(dumps[KMSG_DUMP_SHUTDOWN], 0);
	EXPECT_NE(dumped_line.find("last words\n"), std::string::npos);
	EXPECT_EQ(dumped_line.back(), '\n');
	EXPECT_EQ(kmsg_dump_unregister(&dumper), 0);
	EXPECT_EQ(kmsg_dump_unregister(&dumper), -EINVAL);
	// A buffer too small for even the newest record yields nothing.
	log_dump_cursor iter;
	kmsg_dump_rewind(&iter);
	char tiny[8];
	size_t len = 99;
	EXPECT_FALSE(kmsg_dump_get_buffer(&iter, false, tiny, sizeof(tiny), &len));
	EXPECT_EQ(len, 0u);
	// Line by line from the oldest end.
	kmsg_dump_rewind(&iter);
	char line[256];
	ASSERT_TRUE(kmsg_dump_get_line(&iter, true, line, sizeof(line), &len));
	EXPECT_EQ(line[0], '<');
	EXPECT_EQ(line[len - 1], '\n');
	EXPECT_STREQ(kmsg_dump_reason_str(KMSG_DUMP_OOPS), "Oops");
	EXPECT_STREQ(kmsg_dump_reason_str(9), "Unknown");
}

// "pause_on_oops": the first oops raises the pause flag, its end counts
// the seconds down; reports are held back meanwhile.
TEST_F(Printk, PauseOnOops)
{
	pause_on_oops = 2;
	delayed_ms = 0;
	printing_allowed_while_delayed = false;
	oops_begin_common();
	EXPECT_FALSE(oops_print_allowed());
	EXPECT_EQ(delayed_ms, 0u);
	oops_end_common();
	EXPECT_EQ(delayed_ms, 2000u);
	EXPECT_FALSE(printing_allowed_while_delayed);
	EXPECT_TRUE(oops_print_allowed());
	EXPECT_NE(captured.find("---[ end trace 0000000000000000 ]---\n"), std::string::npos);

	pause_on_oops = 0;
	delayed_ms = 0;
	oops_begin_common();
	EXPECT_TRUE(oops_print_allowed());
	oops_end_common();
	EXPECT_EQ(delayed_ms, 0u);
}

// An NMI on the CPU that is already panicking returns to it.
TEST(NmiPanic, ReturnsOnTheOwningCpu)
{
	ASSERT_TRUE(panic_try_start());
	nmi_panic(nullptr, "NMI: Not continuing");
	EXPECT_TRUE(panic_on_this_cpu());
	panic_reset();
}

void stderr_write(console*, const char* text, u32 len) { fwrite(text, 1, len, stderr); }

void stderr_console_register()
{
	static console err_con{};
	strcpy(err_con.name, "err");
	err_con.write = stderr_write;
	err_con.index = -1;
	register_console(&err_con);
}

[[noreturn]] void panic_with_stderr_console(int timeout)
{
	stderr_console_register();
	panic_timeout = timeout;
	panic("boom %d\n", 7);
}

TEST(PanicDeathTest, NmiPanicPanicsWhenNoCpuOwnsThePanic)
{
	auto nmi = [] {
		stderr_console_register();
		panic_timeout = -1;
		nmi_panic(nullptr, "NMI: Not continuing");
	};
	EXPECT_EXIT(nmi(), ::testing::ExitedWithCode(72), "Kernel panic - not syncing: NMI: Not continuing\n");
}

// A panic restart uses the panic's own reboot mode when one is set.
TEST(PanicDeathTest, RestartTakesThePanicRebootMode)
{
	auto warm = [] {
		panic_restart_mode = REBOOT_WARM;
		panic_with_stderr_console(-1);
	};
	EXPECT_EXIT(warm(), ::testing::ExitedWithCode(72), "emergency restart in reboot mode 1\n");
	EXPECT_EXIT(panic_with_stderr_console(-1), ::testing::ExitedWithCode(72),
		    "emergency restart in reboot mode 0\n");
}

TEST(PanicDeathTest, RebootsAfterTheTimeout)
{
	EXPECT_EXIT(panic_with_stderr_console(1), ::testing::ExitedWithCode(72),
		    "Kernel panic - not syncing: boom 7\n(.|\n)*Rebooting in 1 seconds..");
}

TEST(PanicDeathTest, NegativeTimeoutRebootsAtOnce)
{
	EXPECT_EXIT(panic_with_stderr_console(-1), ::testing::ExitedWithCode(72), "Kernel panic - not syncing: boom 7");
}

} // namespace
} // namespace tarvo
