// The IDE file commands' reply decoding and local read, each beside its reference in the same run:
// a 1 MB "readFile" reply and a 10,000-entry "listFolder" reply decoded into their envelopes beside
// a plain Boost.JSON parse of the same text; read_file_as_string of a 10 MB GBK file beside reading
// it whole and one ICU conversion to UTF-8.

#include "domain/ide_command/file_read.hpp"
#include "infrastructure/adapter/ide_command/command_records.hpp"
#include "infrastructure/adapter/ide_command/tool_command_response.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include "figure_table.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <unicode/ucnv.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace bj = boost::json;
namespace ic = corvo::ide_command;

// The decode and parse benchmarks share this one string, so their ratio compares work on identical
// bytes.
const std::string& read_file_reply() {
    static const std::string text = [] {
        // Whole lines are appended until the content reaches 1,048,576 bytes, so it may overshoot
        // by part of a line. The quotes, backslash and newline in each line become escapes in the
        // JSON text, which makes it longer than the content and gives both readers unescaping to
        // do.
        std::string content;
        while (content.size() < (1u << 20)) content += "let line = \"caf\xC3\xA9\"; // \\ \"quoted\" text\n";
        return bj::serialize(bj::object{{"code", 0},
                                        {"data", bj::object{{"content", content},
                                                            {"fromEditor", true},
                                                            {"encoding", "utf8"},
                                                            {"dirty", false},
                                                            {"exist", true}}}});
    }();
    return text;
}

const std::string& list_folder_reply() {
    static const std::string text = [] {
        bj::array items;
        // The time stamps exceed 32 bits, and path, name, times and size differ from entry to
        // entry.
        for (int i = 0; i < 10000; ++i)
            items.push_back(bj::object{{"path", "/w/src/module_" + std::to_string(i) + ".ts"},
                                       {"isFile", true},
                                       {"isDirectory", false},
                                       {"mtime", 1700000000000 + i},
                                       {"ctime", 1700000000000 + i},
                                       {"size", 1000 + i},
                                       {"name", "module_" + std::to_string(i) + ".ts"},
                                       {"lineCount", 40}});
        return bj::serialize(bj::object{{"code", 0}, {"data", std::move(items)}});
    }();
    return text;
}

// The file is written on the first call and its path is kept for later ones. The process id in the
// name keeps two runs at the same time from sharing a file; `main` removes it at the end.
const std::string& gbk_file() {
    static const std::string path = [] {
        std::string p = (std::filesystem::temp_directory_path() / ("corvo-gbk-bench-" + std::to_string(::getpid()))).string();
        std::ofstream out(p, std::ios::binary);
        const std::string unit = "\xD6\xD0\xCE\xC4 text, \xB2\xE2\xCA\xD4\n";
        // The unit is 16 bytes, 8 of ASCII and 4 two-byte characters, so 655,360 copies make
        // exactly 10 MiB and no character is cut at the end.
        for (std::size_t n = 0; n < 10u << 20; n += unit.size()) out << unit;
        // The stream closes, and so flushes, as the lambda returns; no caller can see the path
        // before the file is complete.
        return p;
    }();
    return path;
}

void BM_ReadFileReplyDecode(benchmark::State& state) {
    // DoNotOptimize keeps the compiler from dropping a decode whose result nobody reads.
    for (auto _ : state) benchmark::DoNotOptimize(ic::deserialize_tool_command_response<ic::ViewFileResult>(read_file_reply()));
}
void BM_ReadFileReplyParse(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bj::parse(read_file_reply()));
}
void BM_ListFolderReplyDecode(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(ic::deserialize_tool_command_response<std::vector<ic::ListItem>>(list_folder_reply()));
}
void BM_ListFolderReplyParse(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bj::parse(list_folder_reply()));
}

void BM_ReadGbkFile(benchmark::State& state) {
    // Fetched ahead of the loop so that writing the 10 MB file is not timed.
    const std::string& path = gbk_file();
    for (auto _ : state) {
        // The coroutine runs on the task runtime's executor while this thread blocks in
        // `fut.get()`, so the figure includes the hand-over between threads. An exception from the
        // read would be rethrown by `get()`.
        auto fut = boost::asio::co_spawn(corvo::base::task_runtime().executor(), ic::read_file_as_string(path, "gbk"),
                                         boost::asio::use_future);
        benchmark::DoNotOptimize(fut.get());
    }
}
void BM_ReadGbkFileReference(benchmark::State& state) {
    const std::string& path = gbk_file();
    for (auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        const std::string raw = bytes.str();
        // Three output bytes per input byte is ample: a two-byte GBK character becomes three bytes
        // of UTF-8 and ASCII stays at one. Each 16-byte unit turns into 8 + 4 * 3 = 20 bytes. The
        // extra 16 leave room for ICU's terminating NUL.
        std::string out(raw.size() * 3 + 16, '\0');
        UErrorCode err = U_ZERO_ERROR;
        // GB18030 extends GBK, so it reads the same two-byte characters. Both lengths fit ICU's
        // int32_t: the larger is 31,457,296.
        auto n = ucnv_convert("UTF-8", "GB18030", out.data(), static_cast<int32_t>(out.size()), raw.data(),
                              static_cast<int32_t>(raw.size()), &err);
        // ucnv_convert returns the length without the NUL, so the resize cuts the spare room off;
        // a failed conversion leaves an empty string.
        out.resize(U_SUCCESS(err) ? static_cast<std::size_t>(n) : 0);
        benchmark::DoNotOptimize(out);
    }
}

// The function names registered here are the keys `main` passes to `t.ms`; renaming a benchmark
// means changing both places.
BENCHMARK(BM_ReadFileReplyDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFileReplyParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListFolderReplyDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListFolderReplyParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadGbkFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadGbkFileReference)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    corvo::base::logger().set_level(spdlog::level::off);
    const int status = bench_table::run(argc, argv, [](const bench_table::TimeCollector& t) {
        return std::vector<bench_table::Figure>{
            bench_table::beside("readFile reply of 1 MB, decoded", t.ms("BM_ReadFileReplyDecode"),
                                t.ms("BM_ReadFileReplyParse"), "ms", "(Boost.JSON parse)",
                                bench_table::ratio_at_most(1.5)),
            bench_table::beside("listFolder reply of 10,000 entries, decoded", t.ms("BM_ListFolderReplyDecode"),
                                t.ms("BM_ListFolderReplyParse"), "ms", "(Boost.JSON parse)",
                                bench_table::ratio_at_most(1.5)),
            bench_table::beside("read_file_as_string, 10 MB GBK", t.ms("BM_ReadGbkFile"),
                                t.ms("BM_ReadGbkFileReference"), "ms", "(read + one ICU conversion)",
                                bench_table::ratio_at_most(1.5))};
    });
    // The error_code overload keeps a failed removal from throwing, so the status of the run is
    // still returned. If a filter left out both GBK benchmarks, this call to `gbk_file()` is the
    // first and writes the file just before it is removed.
    std::error_code ec;
    std::filesystem::remove(gbk_file(), ec);
    return status;
}
