// Non-blocking consoles: ownership by priority, hand-over at the owner's
// safe point, and many CPUs printing through one console at once. Meant
// to run under ThreadSanitizer too (configure with -DTARVO_TSAN=ON).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../../../kernel/printk/internal.h"
#include "../../../kernel/printk/nbcon_state.h"
#include "tarvo_host.h"

namespace tarvo {
namespace {

std::atomic<int> writers_inside{ 0 };
std::atomic<int> overlapping{ 0 };
std::atomic<long> lines_printed{ 0 };
std::atomic<int> replays{ 0 };
// Written only by the console's owner of the moment.
std::string output;

void nb_write(console*, nbcon_write_context* wctxt)
{
	// The "hardware" takes the text in two halves, each an unsafe section.
	// Between them the writer is in a safe state, where a higher priority
	// may take the console over: only unsafe sections must never overlap.
	u32 half = wctxt->out_len / 2;
	const char* parts[2] = { wctxt->outbuf, wctxt->outbuf + half };
	u32 lens[2] = { half, wctxt->out_len - half };
	for (int i = 0; i < 2; i++) {
		if (!nbcon_enter_unsafe(wctxt)) {
			nbcon_reacquire_nobuf(wctxt);
			return;
		}
		if (writers_inside.fetch_add(1) != 0)
			overlapping++;
		// The text may be looked at only inside an unsafe section: in a
		// safe one a higher priority may take the console (and buffer).
		if (i == 0 && strstr(wctxt->outbuf, "** replaying previous printk message **"))
			replays++;
		output.append(parts[i], lens[i]);
		writers_inside--;
		if (!nbcon_exit_unsafe(wctxt)) {
			nbcon_reacquire_nobuf(wctxt);
			return;
		}
	}
	lines_printed++;
}

console nb_con;

class Nbcon : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		log_percpu_ready = true;
		strcpy(nb_con.name, "nb");
		nb_con.flags = CON_NBCON;
		nb_con.index = -1;
		nb_con.atomic_write = nb_write;
		nb_con.thread_write = nb_write;
		register_console(&nb_con);
		ASSERT_TRUE(nb_con.flags & CON_ENABLED);
		ASSERT_TRUE(have_nbcon_console);
	}
};

nbcon_state state() { return nbcon_state{ __atomic_load_n(&nb_con.owner_state, __ATOMIC_ACQUIRE) }; }

TEST_F(Nbcon, ANormalOwnerKeepsTheConsoleFromAnotherNormalContext)
{
	tarvo_host::set_current_cpu(1);
	ASSERT_TRUE(nbcon_device_try_acquire(&nb_con));
	EXPECT_EQ(state().owner_prio(), 1u);
	EXPECT_TRUE(state().in_unsafe());
	u64 before = nbcon_get_position(&nb_con);

	std::thread other([] {
		tarvo_host::set_current_cpu(2);
		pr_info("queued while owned\n"); // tries to flush, cannot
	});
	other.join();
	EXPECT_EQ(nbcon_get_position(&nb_con), before);

	nbcon_device_release(&nb_con); // prints what is pending
	EXPECT_EQ(state().owner_prio(), 0u);
	EXPECT_EQ(nbcon_get_position(&nb_con), log_ring_next_seq(log_current_ring));
	EXPECT_NE(output.find("queued while owned\n"), std::string::npos);
}

TEST_F(Nbcon, AnEmergencyContextGetsTheConsoleAtTheOwnersSafePoint)
{
	// The waiter gives up after a bounded wait; on a loaded host the owner
	// may not run within it, so the scenario is tried until a hand-over
	// happens (a waiter that gave up leaves its line for the next printer).
	bool handed_over = false;
	for (int attempt = 0; attempt < 50 && !handed_over; attempt++) {
		output.clear();
		tarvo_host::set_current_cpu(1);
		ASSERT_TRUE(nbcon_device_try_acquire(&nb_con));
		std::atomic<bool> flushed{ false };
		std::thread emergency([&] {
			tarvo_host::set_current_cpu(3);
			nbcon_emergency_enter();
			pr_emerg("urgent\n"); // waits for the hand-over
			nbcon_emergency_exit();
			flushed = true;
		});
		// The owner sees the waiter, finishes its unsafe section and hands over.
		while (state().waiter_prio() != 2 && !flushed.load())
			std::this_thread::yield();
		handed_over = !flushed.load();
		nbcon_device_release(&nb_con);
		emergency.join();
	}
	ASSERT_TRUE(handed_over);
	EXPECT_NE(output.find("urgent\n"), std::string::npos);
	EXPECT_EQ(state().owner_prio(), 0u);
	EXPECT_EQ(state().waiter_prio(), 0u);
}

TEST_F(Nbcon, ManyCpusPrintEveryRecordOnceInOrder)
{
	output.clear();
	u64 first = log_ring_next_seq(log_current_ring);
	constexpr int cpus = 6;
	constexpr int per_cpu = 300; // stays inside the ring: nothing is lost
	std::vector<std::thread> threads;
	for (int c = 0; c < cpus; c++) {
		threads.emplace_back([c] {
			tarvo_host::set_current_cpu(static_cast<unsigned int>(10 + c));
			for (int n = 0; n < per_cpu; n++) {
				bool emergency = c == 0 && n % 3 == 0;
				if (emergency)
					nbcon_emergency_enter();
				pr_info("cpu %d line %d\n", c, n);
				if (emergency)
					nbcon_emergency_exit();
			}
		});
	}
	for (auto& t : threads)
		t.join();
	tarvo_host::set_current_cpu(0);
	pr_info("final\n");

	EXPECT_EQ(overlapping.load(), 0);
	EXPECT_EQ(nbcon_get_position(&nb_con), log_ring_next_seq(log_current_ring));
	// Every line once (a line cut off by a take-over comes again behind
	// the replay note), each CPU's lines in order.
	std::vector<int> next_line(cpus, 0);
	size_t pos = 0;
	int lines = 0;
	while ((pos = output.find("cpu ", pos)) != std::string::npos) {
		int c, n;
		ASSERT_EQ(sscanf(output.c_str() + pos, "cpu %d line %d", &c, &n), 2);
		if (n == next_line[c] - 1 && replays.load()) {
			pos++;
			continue;
		}
		EXPECT_EQ(n, next_line[c]) << "cpu " << c;
		next_line[c] = n + 1;
		lines++;
		pos++;
	}
	EXPECT_EQ(lines, cpus * per_cpu);
	EXPECT_GE(log_ring_next_seq(log_current_ring) - first, static_cast<u64>(cpus * per_cpu));
}

} // namespace
} // namespace tarvo
