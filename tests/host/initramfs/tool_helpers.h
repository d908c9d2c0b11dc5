// Helpers of the initramfs host tests: data made here, compressed and
// archived by the real tools (gzip, bzip2, xz, cpio).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace initramfs_test {

using Bytes = std::vector<uint8_t>;

// Deterministic test data: text, long runs (which exercise bzip2's run
// codings) and noise.
Bytes sample_data(size_t n, unsigned seed);

// Runs `command` with `input` on its standard input; returns its output.
Bytes run_filter(const std::string& command, const Bytes& input);

// A scratch directory, removed with everything in it on destruction.
class ScratchDir {
public:
	ScratchDir();
	~ScratchDir();
	const std::string& path() const { return path_; }
	void write(const std::string& rel, const Bytes& data) const;

private:
	std::string path_;
};

Bytes read_file(const std::string& path);

} // namespace initramfs_test
