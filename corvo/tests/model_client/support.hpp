#pragma once
// Helpers of the model client's tests: the python3 reference scripts beside them, temporary files,
// and small builders of requests.

#include "infrastructure/llm_client/llm_client.hpp"
#include "infrastructure/llm_client/records.hpp"

#include "corvo/base/json_text.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace corvo::model_client_test {

// A file name in the temporary folder, removed when the object goes.
class TempPath {
public:
    TempPath() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() / ("model-client-test-" + std::to_string(rd()) + std::to_string(rd()));
    }
    ~TempPath() {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// Runs one of the scripts beside the tests with python3; its standard output, or nothing on failure.
inline std::optional<std::string> run_script(const std::string& script, const std::string& args,
                                             const std::string& input = {}) {
    TempPath in;
    TempPath out;
    write_file(in.path(), input);
    const std::string command = "python3 " + std::string(MODEL_CLIENT_TEST_DIR) + "/" + script + " " + args + " < " +
                                in.path().string() + " > " + out.path().string();
    if (std::system(command.c_str()) != 0) return std::nullopt;
    return read_file(out.path());
}

// The bytes of a Bedrock-style reply of the kind, written by the independent fixture script.
inline std::string bedrock_fixture(const std::string& kind) {
    TempPath file;
    auto done = run_script("bedrock_frames.py", kind + " " + file.path().string());
    EXPECT_TRUE(done) << "bedrock_frames.py " << kind;
    return read_file(file.path());
}

inline llm_client::LLMClientMessage message(std::string role, llm_client::LLMClientMessageContent content) {
    llm_client::LLMClientMessage m;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
}

inline llm_client::LLMClientMessageBlockContent text_block(std::string text) {
    return {llm_client::BlockKind::Text, std::move(text), std::nullopt};
}
inline llm_client::LLMClientMessageBlockContent image_block(std::string url) {
    return {llm_client::BlockKind::Image, std::move(url), std::nullopt};
}

inline llm_client::LLMClientToolcallItem tool_call(std::string id, std::string name = "f",
                                                   std::string arguments = "{}") {
    return {0, std::move(id), "function", {std::move(name), std::move(arguments)}};
}

// The fields of a chunk that differ from a blank one, as JSON; an error as "error <code>: <text>".
inline std::string chunk_shown(const llm_client::ChunkItem& item) {
    if (!item) return "error " + std::to_string(item.error().status_code()) + ": " + item.error().display();
    auto v = json::encode(*item).as_object();
    auto blank = json::encode(llm_client::LLMClientResponse{}).as_object();
    boost::json::object out;
    for (const auto& kv : v)
        if (!blank.contains(kv.key()) || blank.at(kv.key()) != kv.value()) out[kv.key()] = kv.value();
    return json::to_text(out);
}

// Every item of a stream to its end, each as `show` gives it.
inline boost::asio::awaitable<std::vector<std::string>> drain(
    std::unique_ptr<llm_client::ChunkStream> stream,
    std::string (*show)(const llm_client::ChunkItem&) = chunk_shown) {
    std::vector<std::string> out;
    for (;;) {
        auto item = co_await stream->next();
        if (!item) break;
        out.push_back(show(*item));
    }
    co_return out;
}

}  // namespace corvo::model_client_test
