// The peer of bench_pty: raw bytes through a pair of the host kernel's
// pseudo terminals (its own file: the host's terminal headers and the
// kernel's cannot meet in one unit).
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

namespace pty_peer {

bool open_pair(int* master, int* slave)
{
	if (openpty(master, slave, nullptr, nullptr, nullptr))
		return false;
	struct termios t;
	tcgetattr(*slave, &t);
	cfmakeraw(&t);
	tcsetattr(*slave, TCSANOW, &t);
	fcntl(*slave, F_SETFL, O_NONBLOCK);
	return true;
}

void move(int master, int slave, size_t total, size_t chunk)
{
	std::vector<char> out(chunk, 'x'), in(chunk);
	size_t moved = 0;
	while (moved < total) {
		ssize_t w = write(master, out.data(), chunk);
		ssize_t r;
		while ((r = read(slave, in.data(), in.size())) > 0)
			moved += static_cast<size_t>(r);
		if (w <= 0 && r <= 0)
			usleep(10);
	}
}

void close_pair(int master, int slave)
{
	close(master);
	close(slave);
}

} // namespace pty_peer
