// Pseudo-terminal throughput: raw bytes written on the master and read on
// the slave through this kernel's tty core, n_tty and pty driver (on host
// threads, with the tty host suite's stand-ins), beside the same transfer
// through a pair of the host kernel's.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/host/tty/tty_host.h"

namespace pty_peer {
bool open_pair(int* master, int* slave);
void move(int master, int slave, size_t total, size_t chunk);
void close_pair(int master, int slave);
} // namespace pty_peer

namespace {

constexpr size_t CHUNK = 1024;

void BM_pty_tarvo(benchmark::State& state)
{
	size_t total = static_cast<size_t>(state.range(0));
	tty_host::pair p;
	tty_host::open_pair(&p);
	tarvo::termios t{};
	tty_host::ioctl_ptr(&p.slave, tarvo::TCGETS2, &t);
	t.c_iflag = 0;
	t.c_oflag = 0;
	t.c_lflag = 0;
	t.c_cc[tarvo::VMIN] = 1;
	tty_host::ioctl_ptr(&p.slave, tarvo::TCSETS2, &t);
	std::vector<char> out(CHUNK, 'x'), in(CHUNK);
	for (auto _ : state) {
		size_t moved = 0;
		while (moved < total) {
			ssize_t w = tty_host::write_str(&p.master, std::string(out.data(), CHUNK));
			tty_host::drain_work();
			ssize_t r;
			while ((r = tty_host::read_some(&p.slave, in.data(), in.size())) > 0)
				moved += static_cast<size_t>(r);
			if (w <= 0 && r <= 0)
				break;
		}
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * total));
	tty_host::close_pair(&p);
}

void BM_pty_host(benchmark::State& state)
{
	size_t total = static_cast<size_t>(state.range(0));
	int master, slave;
	if (!pty_peer::open_pair(&master, &slave)) {
		state.SkipWithError("openpty");
		return;
	}
	for (auto _ : state)
		pty_peer::move(master, slave, total, CHUNK);
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * total));
	pty_peer::close_pair(master, slave);
}

BENCHMARK(BM_pty_tarvo)->Arg(1 << 16);
BENCHMARK(BM_pty_host)->Arg(1 << 16);

} // namespace
