// Flip buffers: flag-less buffers, the memory limit, the free list and
// delivery to a client that refuses input.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tarvo/slab.h>
#include <tarvo/tty.h>

#include "tty_host.h"

using namespace tarvo;

namespace {

std::string received;
std::vector<u8> received_flags;
size_t accept_limit = SIZE_MAX;
size_t peeked;

size_t client_receive(tty_port*, const u8* chars, const u8* flags, size_t count)
{
	size_t n = count < accept_limit ? count : accept_limit;
	received.append(reinterpret_cast<const char*>(chars), n);
	for (size_t i = 0; i < n; i++)
		received_flags.push_back(flags ? flags[i] : static_cast<u8>(TTY_NORMAL));
	return n;
}

void client_peek(tty_port*, const u8*, const u8*, size_t count) { peeked += count; }
void client_ready(tty_port*) {}

const port_input_client test_client = { client_receive, client_peek, client_ready };

struct FlipBuffers : ::testing::Test {
	tty_port port;
	void SetUp() override
	{
		tty_port_init(&port);
		port.input_client = &test_client;
		received.clear();
		received_flags.clear();
		accept_limit = SIZE_MAX;
		peeked = 0;
	}
	void TearDown() override
	{
		tty_host::drain_work();
		tty_port_destroy(&port);
	}
};

TEST_F(FlipBuffers, NormalCharactersUseFlaglessBuffersUntilAFlag)
{
	EXPECT_EQ(tty_insert_flip_string(&port, reinterpret_cast<const u8*>("abc"), 3), 3u);
	EXPECT_FALSE(port.buf.tail->has_flags);
	EXPECT_EQ(tty_insert_flip_char(&port, 'x', TTY_PARITY), 1u);
	EXPECT_TRUE(port.buf.tail->has_flags);
	tty_flip_buffer_push(&port);
	tty_host::drain_work();
	EXPECT_EQ(received, "abcx");
	ASSERT_EQ(received_flags.size(), 4u);
	EXPECT_EQ(received_flags[3], TTY_PARITY);
	EXPECT_EQ(received_flags[0], TTY_NORMAL);
}

TEST_F(FlipBuffers, LimitRefusesLargeRequestsButFreeListServesSmallOnes)
{
	EXPECT_EQ(tty_buffer_set_limit(&port, 255), -EINVAL);
	EXPECT_EQ(tty_buffer_set_limit(&port, 256), 0);
	std::string s(300, 'a');
	// A (256, flag-less) and B (256, flags); delivering frees A to the list.
	tty_insert_flip_string(&port, reinterpret_cast<const u8*>(s.data()), 256);
	tty_insert_flip_char(&port, 'b', TTY_BREAK);
	tty_flip_buffer_push(&port);
	tty_host::drain_work();
	EXPECT_EQ(received.size(), 257u);
	// Fill B, then C (512, flag-less) takes the use over the limit.
	std::vector<u8> flags(255, TTY_PARITY);
	tty_insert_flip_string_flags(&port, reinterpret_cast<const u8*>(s.data()), flags.data(), 255);
	EXPECT_EQ(tty_insert_flip_string(&port, reinterpret_cast<const u8*>(s.data()), 300), 300u);
	// Both requests need a flag area: the large one finds no buffer, the
	// small one gets A back from the free list.
	EXPECT_EQ(tty_buffer_request_room(&port, 1000), 0);
	EXPECT_EQ(tty_buffer_request_room(&port, 256), 256);
}

TEST_F(FlipBuffers, RefusedInputIsPeekedOnceAndZeroedWhenTaken)
{
	accept_limit = 0;
	tty_insert_flip_string(&port, reinterpret_cast<const u8*>("hello"), 5);
	tty_flip_buffer_push(&port);
	tty_host::drain_work();
	EXPECT_EQ(received, "");
	EXPECT_EQ(peeked, 5u);
	tty_buffer_restart_work(&port);
	tty_host::drain_work();
	EXPECT_EQ(peeked, 5u); // shown once
	accept_limit = SIZE_MAX;
	tty_buffer_restart_work(&port);
	tty_host::drain_work();
	EXPECT_EQ(received, "hello");
	const u8* data = reinterpret_cast<const u8*>(port.buf.head + 1);
	EXPECT_EQ(data[0], 0); // delivered characters are cleared
}

TEST_F(FlipBuffers, SpaceAvailableFollowsTheLimit)
{
	EXPECT_EQ(tty_buffer_space_avail(&port), 655360u);
	tty_insert_flip_string(&port, reinterpret_cast<const u8*>("x"), 1);
	EXPECT_LT(tty_buffer_space_avail(&port), 655360u);
}

} // namespace
