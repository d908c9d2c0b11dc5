#include "tool_helpers.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace initramfs_test {

Bytes sample_data(size_t n, unsigned seed)
{
	std::mt19937 rng(seed);
	static const char* const words[] = {"unpack", "archive", "member", "trailer", "name",
					    "mode", "link", "data", "padding", "init"};
	Bytes out;
	out.reserve(n);
	while (out.size() < n) {
		switch (rng() % 3) {
		case 0:
			for (const char* w = words[rng() % 10]; *w; w++)
				out.push_back(static_cast<uint8_t>(*w));
			out.push_back(' ');
			break;
		case 1:
			out.insert(out.end(), 1 + rng() % 600, static_cast<uint8_t>(rng()));
			break;
		default:
			for (int i = 0; i < 40; i++)
				out.push_back(static_cast<uint8_t>(rng()));
		}
	}
	out.resize(n);
	return out;
}

Bytes read_file(const std::string& path)
{
	std::ifstream f(path, std::ios::binary);
	if (!f)
		throw std::runtime_error("cannot read " + path);
	return Bytes(std::istreambuf_iterator<char>(f), {});
}

ScratchDir::ScratchDir()
{
	char tmpl[] = "/tmp/initramfs-test-XXXXXX";
	if (!mkdtemp(tmpl))
		throw std::runtime_error("mkdtemp failed");
	path_ = tmpl;
}

ScratchDir::~ScratchDir()
{
	std::string cmd = "rm -rf '" + path_ + "'";
	(void)std::system(cmd.c_str());
}

void ScratchDir::write(const std::string& rel, const Bytes& data) const
{
	std::ofstream f(path_ + "/" + rel, std::ios::binary);
	f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes run_filter(const std::string& command, const Bytes& input)
{
	ScratchDir dir;
	dir.write("in", input);
	std::string cmd = "( " + command + " ) < '" + dir.path() + "/in' > '" + dir.path() + "/out'";
	if (std::system(cmd.c_str()) != 0)
		throw std::runtime_error("command failed: " + command);
	return read_file(dir.path() + "/out");
}

} // namespace initramfs_test
