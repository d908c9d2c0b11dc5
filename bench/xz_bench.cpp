// XZ decoding of a realistic boot payload: an x86 ELF compressed as the
// boot image carries its kernel (x86 filter, LZMA2 preset 9e, CRC32).
// This decoder, liblzma's single-call buffer decoder and the `xz -d` tool
// decode the same stream in one run; the ratios to this decoder follow.
//
// The payload is the built kernel (build/vantor) when it is at least
// 1 MiB, else /usr/bin/gdb; TARVO_BENCH_XZ_FILE names another file.

#include <xz/xz.h>

#include <benchmark/benchmark.h>
#include <lzma.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

#ifndef TARVO_BUILD_DIR
#define TARVO_BUILD_DIR "build"
#endif

struct Payload {
	std::string source;     // the uncompressed file
	std::string xz_path;    // the compressed file, for the tool
	Bytes original;
	Bytes stream;
};

Payload payload;

Bytes read_file(const std::string& path)
{
	std::ifstream f(path, std::ios::binary);
	return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string pick_source()
{
	if (const char* env = std::getenv("TARVO_BENCH_XZ_FILE"))
		return env;
	struct stat st;
	std::string vantor = std::string(TARVO_BUILD_DIR) + "/vantor";
	if (stat(vantor.c_str(), &st) == 0 && st.st_size >= (1 << 20))
		return vantor;
	return "/usr/bin/gdb";
}

bool prepare()
{
	payload.source = pick_source();
	payload.original = read_file(payload.source);
	if (payload.original.empty()) {
		std::fprintf(stderr, "bench_xz: cannot read %s\n", payload.source.c_str());
		return false;
	}
	char dir[] = "/tmp/bench_xz.XXXXXX";
	if (!mkdtemp(dir))
		return false;
	payload.xz_path = std::string(dir) + "/payload.xz";
	std::string cmd = "xz -T1 --format=xz --check=crc32 --x86 --lzma2=preset=9e -c '" +
			  payload.source + "' > " + payload.xz_path;
	if (std::system(cmd.c_str()) != 0)
		return false;
	payload.stream = read_file(payload.xz_path);
	std::printf("payload: %s, %zu bytes, compressed %zu bytes\n", payload.source.c_str(),
		    payload.original.size(), payload.stream.size());
	std::fflush(stdout);
	return true;
}

void cleanup()
{
	std::remove(payload.xz_path.c_str());
	std::string dir = payload.xz_path.substr(0, payload.xz_path.rfind('/'));
	rmdir(dir.c_str());
}

tarvo::xz::Allocator malloc_allocator()
{
	return {[](size_t size, void*) { return std::malloc(size); },
		[](void* ptr, void*) { std::free(ptr); }, nullptr};
}

void BM_tarvo_decode_single(benchmark::State& state)
{
	tarvo::xz::crc32_table_init();
	Bytes out(payload.original.size());
	const tarvo::xz::Allocator alloc = malloc_allocator();
	for (auto _ : state) {
		size_t in_used, out_used;
		auto r = tarvo::xz::decode_single(payload.stream.data(), payload.stream.size(), &in_used,
						  out.data(), out.size(), &out_used, alloc);
		if (r != tarvo::xz::Result::stream_end || out_used != out.size()) {
			state.SkipWithError("decode failed");
			break;
		}
		benchmark::DoNotOptimize(out.data());
	}
	if (out != payload.original)
		state.SkipWithError("decoded bytes differ");
	state.SetBytesProcessed(int64_t(state.iterations() * payload.original.size()));
}

void BM_liblzma_stream_buffer_decode(benchmark::State& state)
{
	Bytes out(payload.original.size());
	for (auto _ : state) {
		uint64_t memlimit = UINT64_MAX;
		size_t in_pos = 0, out_pos = 0;
		lzma_ret r = lzma_stream_buffer_decode(&memlimit, 0, nullptr, payload.stream.data(),
						       &in_pos, payload.stream.size(), out.data(),
						       &out_pos, out.size());
		if (r != LZMA_OK) {
			state.SkipWithError("decode failed");
			break;
		}
		benchmark::DoNotOptimize(out.data());
	}
	state.SetBytesProcessed(int64_t(state.iterations() * payload.original.size()));
}

// Wall time of the tool, process start included (a millisecond or two).
void BM_xz_tool_decode(benchmark::State& state)
{
	std::string cmd = "xz -T1 -dc " + payload.xz_path + " > /dev/null";
	for (auto _ : state) {
		if (std::system(cmd.c_str()) != 0) {
			state.SkipWithError("xz -d failed");
			break;
		}
	}
	state.SetBytesProcessed(int64_t(state.iterations() * payload.original.size()));
}

// Medians of a few repetitions: the machine may be shared.
void decode_settings(benchmark::internal::Benchmark* b)
{
	b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0)->Repetitions(5);
	b->ReportAggregatesOnly(true);
}

BENCHMARK(BM_tarvo_decode_single)->Apply(decode_settings);
BENCHMARK(BM_liblzma_stream_buffer_decode)->Apply(decode_settings);
BENCHMARK(BM_xz_tool_decode)->Apply(decode_settings);

// The console report, then each peer's time as a ratio to this decoder's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
	// Colours only on a terminal: the report is often kept in a log.
	RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_None) {}

	void ReportRuns(const std::vector<Run>& runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const Run& run : runs)
			if (!run.error_occurred && run.run_type == Run::RT_Aggregate &&
			    run.aggregate_name == "median")
				medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
	}

	void Finalize() override
	{
		ConsoleReporter::Finalize();
		auto base = medians_.find("BM_tarvo_decode_single");
		if (base == medians_.end())
			return;
		std::printf("\nMedian decode time, and its ratio to BM_tarvo_decode_single:\n");
		for (const auto& [name, t] : medians_)
			std::printf("  %-34s %8.1f ms  x%.2f\n", name.c_str(), t, t / base->second);
	}

private:
	std::map<std::string, double> medians_; // by benchmark function
};

} // namespace

int main(int argc, char** argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	if (!prepare())
		return 1;
	RatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	cleanup();
	return 0;
}
