// The multimodal "read_file" of a 10 MB image through the router, its reply written as the
// transports write it, beside reading the file and encoding it in base64 alone (target: within 1.5x).
//
//   corvo_read_file_bench [Google Benchmark options]

#include "domain/multimodal/multimodal_service.hpp"
#include "handler/router.hpp"

#include "bench_store.hpp"
#include "figure_table.hpp"

#include "corvo/base/encoding.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace {

using namespace corvo;
namespace fs = std::filesystem;
namespace bj = boost::json;

// Writes each reply as text, as the IPC transport does, and keeps its length.
class TextSender final : public protocol::ReplySender {
public:
    // The counter is shared, not owned, so that the benchmark can read it after the router has
    // taken the sender, and clones report to the same place.
    explicit TextSender(std::shared_ptr<std::size_t> written) : written_(std::move(written)) {}
    // Each reply overwrites the length of the one before, so the counter holds the latest reply
    // and not a sum.
    boost::asio::awaitable<std::expected<std::size_t, std::string>> send(bj::value reply) override {
        *written_ = bj::serialize(reply).size();
        co_return *written_;
    }
    std::unique_ptr<protocol::ReplySender> clone_box() const override { return std::make_unique<TextSender>(written_); }

private:
    std::shared_ptr<std::size_t> written_;
};

// Owns a temporary folder with the image, and the handler context that requests run in. Both are
// made once and shared by the two benchmarks.
struct Fixture {
    fs::path dir;
    fs::path image;
    std::shared_ptr<const handler::HandlerContext> context;

    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "corvo-read-file-bench-XXXXXX").string();
        // mkdtemp() writes the folder's final name over the X characters, so it needs a buffer it
        // can change.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        image = dir / "picture.png";
        // The fixed seed gives the same bytes on each run. They are random data under a .png name,
        // not a picture that could be decoded.
        std::mt19937_64 rng(5);
        std::string bytes(10u << 20, '\0');
        for (auto& b : bytes) b = static_cast<char>(rng());
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before anyone reads it.
        std::ofstream(image, std::ios::binary) << bytes;
        base::logger().set_level(spdlog::level::warn);
        // The service is set on a child made for this fixture, not on the default module itself.
        auto module = framework::TypeRegistry::child_of(handler::default_service_module());
        module->set_global<std::shared_ptr<multimodal::MultimodalService>>(
            std::make_shared<multimodal::MultimodalServiceImpl>());
        context = std::make_shared<handler::HandlerContext>(handler::HandlerContext{module});
    }
    ~Fixture() {
        std::error_code ec;
        // The overload with an error code reports a failed removal without throwing out of the
        // destructor.
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_ReadFileRequest(benchmark::State& state) {
    auto& f = fixture();
    auto written = std::make_shared<std::size_t>(0);
    for (auto _ : state) {
        // The request is built anew each time because route() takes it by move.
        handler::Request request;
        request.service = "multimodal";
        request.method = "read_file";
        request.data = bj::object{{"file_path", f.image.string()}};
        bench_store::run(handler::route(std::move(request), std::make_unique<TextSender>(written), {}, f.context));
        // 10 MiB become 13,981,016 base64 characters, so a good reply is well above this limit,
        // while a short error reply falls below it.
        if (*written < (10u << 20)) state.SkipWithError("no data URL in the reply");
        benchmark::DoNotOptimize(*written);
    }
}
BENCHMARK(BM_ReadFileRequest)->Unit(benchmark::kMillisecond);

void BM_ReadAndBase64(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // The file is opened and read again in each iteration, so the reference pays for the
        // reading as well as the encoding.
        std::ifstream in(f.image, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        auto encoded = base::base64_encode(bytes.str());
        benchmark::DoNotOptimize(encoded);
    }
}
BENCHMARK(BM_ReadAndBase64)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& t) {
        // These names have no "/real_time" suffix because the two benchmarks are registered
        // without UseRealTime().
        return std::vector{bench_table::beside("read_file, a 10 MB image through the router", t.ms("BM_ReadFileRequest"),
                                               t.ms("BM_ReadAndBase64"), "ms", "(read and base64)",
                                               bench_table::ratio_at_most(1.5))};
    });
}
