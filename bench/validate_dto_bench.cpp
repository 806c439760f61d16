// Request data validation of a chat: `validate_dto<ChatArgs>` of a 1 MB request naming 200 files,
// from its JSON text beside the surrogate repair, strict parse and decode run alone one after the
// other, and from a JSON value beside the decode alone; and the surrogate repair of 64 MiB beside a
// memchr scan of the same text.

#include "handler/chat/chat_args.hpp"
#include "handler/validate.hpp"
#include "zuka/ipc/text_repair.hpp"

#include "figure_table.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

namespace {

namespace bj = boost::json;

// 200 mentioned files and a message that make about 1 MB of text, with escapes in the strings.
const std::string& chat_request() {
    static const std::string text = [] {
        std::string files;
        for (int i = 0; i < 200; ++i) {
            if (i) files += ',';
            files += R"({"file_path":"src/module_)" + std::to_string(i) + R"(/file.cpp","scheme":"file"})";
        }
        std::string message;
        while (message.size() < (1u << 20) - files.size() - 400) message += "line with \\\"quotes\\\" and \\u00e9\\n";
        return R"({"session_id":"s","message_id":"m","message_content":[{"type":"text","text_content":")" + message +
               R"("}],"mention_context":{"hash_files":[)" + files +
               R"(]},"scene_location":0,"workspace_folders":["/w"],"agent_type":"builder"})";
    }();
    return text;
}

void BM_ValidateChatFromText(benchmark::State& state) {
    const bj::value data(chat_request());
    for (auto _ : state) {
        auto r = corvo::handler::validate_dto<corvo::chat::ChatArgs>(data);
        if (!r) state.SkipWithError(r.error().message.c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ValidateChatFromText)->Unit(benchmark::kMillisecond);

// The three steps of the text path, each alone.
void BM_RepairParseDecodeAlone(benchmark::State& state) {
    const std::string& text = chat_request();
    for (auto _ : state) {
        auto repaired = zuka::ipc::repaired_surrogate_escapes(text);
        auto parsed = corvo::json::parse_strict(repaired ? std::string_view(*repaired) : std::string_view(text), 127);
        if (!parsed) state.SkipWithError("parse");
        corvo::json::DecodeContext ctx;
        auto r = corvo::json::decode<corvo::chat::ChatArgs>(parsed->value, ctx);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_RepairParseDecodeAlone)->Unit(benchmark::kMillisecond);

void BM_ValidateChatFromValue(benchmark::State& state) {
    const bj::value data = bj::parse(chat_request());
    for (auto _ : state) {
        auto r = corvo::handler::validate_dto<corvo::chat::ChatArgs>(data);
        if (!r) state.SkipWithError(r.error().message.c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ValidateChatFromValue)->Unit(benchmark::kMillisecond);

void BM_DecodeAlone(benchmark::State& state) {
    const bj::value data = bj::parse(chat_request());
    for (auto _ : state) {
        auto r = corvo::json::from_value<corvo::chat::ChatArgs>(data);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_DecodeAlone)->Unit(benchmark::kMillisecond);

const std::string& big_text() {
    static const std::string text = [] {
        std::string t = "\"";
        while (t.size() < (64u << 20)) t += "plain text with a \\\"quote\\\" and \\ud83d\\ude00 then more ";
        return t + "\"";
    }();
    return text;
}

// The text needs no repair: the repair gives nothing back, and its callers take the text as it is.
void BM_Repair64MiB(benchmark::State& state) {
    const std::string& text = big_text();
    for (auto _ : state) {
        auto r = zuka::ipc::repaired_surrogate_escapes(text);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_Repair64MiB)->Unit(benchmark::kMillisecond);

// A scan that stops at every backslash, as the repair must look at each.
void BM_MemchrScan64MiB(benchmark::State& state) {
    const std::string& text = big_text();
    for (auto _ : state) {
        std::size_t found = 0;
        const char* p = text.data();
        const char* end = p + text.size();
        while ((p = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p))))) {
            ++found;
            ++p;
        }
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_MemchrScan64MiB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& t) {
        return std::vector{
            bench_table::beside("validate_dto<ChatArgs>, 1 MB text", t.ms("BM_ValidateChatFromText"),
                                t.ms("BM_RepairParseDecodeAlone"), "ms", "(repair, parse, decode alone)",
                                bench_table::ratio_at_most(1.2)),
            bench_table::beside("validate_dto<ChatArgs>, 1 MB JSON value", t.ms("BM_ValidateChatFromValue"),
                                t.ms("BM_DecodeAlone"), "ms", "(decode alone)", bench_table::ratio_at_most(1.1)),
            bench_table::beside("surrogate repair, 64 MiB", t.ms("BM_Repair64MiB"), t.ms("BM_MemchrScan64MiB"), "ms",
                                "(memchr scan)", bench_table::ratio_at_most(2.0))};
    });
}
