// XZ decoding of a realistic boot payload: an x86 ELF compressed as the
// boot image carries its kernel (x86 filter, LZMA2 preset 9e, CRC32).
// Two pairs decode the same stream: this decoder against liblzma's
// single-call buffer decoder, both called in this process; and this program
// started as a decoding tool (`bench_xz --decode FILE`: read, decode, write
// to standard output) against the `xz -d` tool, process start to exit,
// both writing to /dev/null. The ratios to this decoder follow.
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
#include <climits>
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

// Wall time of a decoding process, start to exit.
void run_process(benchmark::State& state, const std::string& cmd)
{
	for (auto _ : state) {
		if (std::system(cmd.c_str()) != 0) {
			state.SkipWithError("the decoding process failed");
			break;
		}
	}
	state.SetBytesProcessed(int64_t(state.iterations() * payload.original.size()));
}

std::string self_path()
{
	char path[PATH_MAX];
	ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
	return n > 0 ? std::string(path, n) : std::string();
}

void BM_tarvo_decode_process(benchmark::State& state)
{
	run_process(state, "'" + self_path() + "' --decode " + payload.xz_path + " > /dev/null");
}

void BM_xz_tool_decode(benchmark::State& state) { run_process(state, "xz -T1 -dc " + payload.xz_path + " > /dev/null"); }

// The decoding tool: the whole file in, the whole output out, with the
// output size taken from the stream's index as xz's own tools can.
int decode_tool(const char* path)
{
	Bytes stream = read_file(path);
	lzma_stream_flags footer;
	if (stream.size() < 2 * LZMA_STREAM_HEADER_SIZE ||
	    lzma_stream_footer_decode(&footer, stream.data() + stream.size() - LZMA_STREAM_HEADER_SIZE) != LZMA_OK)
		return 1;
	lzma_index* index = nullptr;
	uint64_t memlimit = UINT64_MAX;
	size_t pos = 0;
	const uint8_t* index_start = stream.data() + stream.size() - LZMA_STREAM_HEADER_SIZE - footer.backward_size;
	if (lzma_index_buffer_decode(&index, &memlimit, nullptr, index_start, &pos, footer.backward_size) != LZMA_OK)
		return 1;
	Bytes out(lzma_index_uncompressed_size(index));
	lzma_index_end(index, nullptr);

	tarvo::xz::crc32_table_init();
	size_t in_used, out_used;
	auto r = tarvo::xz::decode_single(stream.data(), stream.size(), &in_used, out.data(), out.size(), &out_used,
					  malloc_allocator());
	if (r != tarvo::xz::Result::stream_end)
		return 1;
	return std::fwrite(out.data(), 1, out_used, stdout) == out_used ? 0 : 1;
}

// Medians of a few repetitions: the machine may be shared.
void decode_settings(benchmark::internal::Benchmark* b)
{
	b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0)->Repetitions(5);
	b->ReportAggregatesOnly(true);
}

BENCHMARK(BM_tarvo_decode_single)->Apply(decode_settings);
BENCHMARK(BM_liblzma_stream_buffer_decode)->Apply(decode_settings);
BENCHMARK(BM_tarvo_decode_process)->Apply(decode_settings);
BENCHMARK(BM_xz_tool_decode)->Apply(decode_settings);

// The console report, then each peer's time as a ratio to this decoder's
// in the same form: in-process against in-process, process against process.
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
		std::printf("\nMedian decode time of each peer, and its ratio to this decoder's:\n");
		pair("BM_liblzma_stream_buffer_decode", "BM_tarvo_decode_single");
		pair("BM_xz_tool_decode", "BM_tarvo_decode_process");
	}

private:
	void pair(const char* peer, const char* ours)
	{
		auto p = medians_.find(peer), o = medians_.find(ours);
		if (p != medians_.end() && o != medians_.end())
			std::printf("  %-34s %8.1f ms  %-26s %8.1f ms  x%.2f\n", peer, p->second, ours, o->second,
				    p->second / o->second);
	}

	std::map<std::string, double> medians_; // by benchmark function
};

} // namespace

int main(int argc, char** argv)
{
	if (argc == 3 && std::string(argv[1]) == "--decode")
		return decode_tool(argv[2]);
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
