// The multimodal service: local file reads and writes with their failure texts, image calls
// passed through to the back end unchanged, and a whole image upload against the mock back end as
// image API with an HTTPS object store trusted through the CA-file setting.

#include "../http/agent_server_client.hpp"
#include "../http/mock_backend.hpp"
#include "../http/support.hpp"
#include "../support/fifo_rescuer.hpp"
#include "tls_server.hpp"

#include "ai_config/source.hpp"
#include "domain/adapter/gateway_llm_adapter.hpp"
#include "domain/multimodal/image_uploader.hpp"
#include "domain/multimodal/multimodal_service.hpp"
#include "infrastructure/util/crc32.hpp"

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

namespace corvo::multimodal {
namespace {

namespace fs = std::filesystem;
using http_test::MockBackend;
using http_test::RecordedRequest;
using http_test::Step;

// Binary mode hands back the bytes as they are on disk. A file that can't be opened gives an empty
// string, so a missing file and an empty one look the same here.
std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// r must hold an error, and that error must be a FileError, as std::get throws for another
// alternative. The reference points into r and is good only while r lives.
const std::string& file_message(const std::expected<void, MultimodalError>& r) {
    return std::get<FileError>(r.error()).message;
}

// Gives a test its own folder and a default-constructed service. The tests differ in what they lay
// out in the folder before a call and in which failure text they then expect.
class MultimodalFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running side by side apart, and the counter keeps
        // apart the tests of one process: with id 1234 the first folder is corvo-mm-1234-1, the
        // next corvo-mm-1234-2.
        dir = fs::temp_directory_path() / fmt::format("corvo-mm-{}-{}", ::getpid(), ++counter);
        fs::create_directories(dir);
    }
    // The removal is recursive because the tests leave nested folders, files and a FIFO behind.
    void TearDown() override { fs::remove_all(dir); }

    // The last argument picks the mode: a set content is written as text, while nullopt makes the
    // service copy the file named by source. A source given along with content is ignored.
    std::expected<void, MultimodalError> write(fs::path target_dir, std::string name, std::string source,
                                               std::optional<std::string> content) {
        return http_test::run(
            service.start_to_write_file_content(target_dir.string(), std::move(name), std::move(source), std::move(content)));
    }

    static inline int counter = 0;
    fs::path dir;
    MultimodalServiceImpl service;
};

TEST_F(MultimodalFiles, WritesCreateTheFolderAndContentWinsOverTheSource) {
    // The stream is a temporary, so it is flushed and closed at the semicolon and the bytes are on
    // disk before the service looks at the file. The other one-line writes in these tests rely on
    // the same thing.
    std::ofstream(dir / "src.txt") << "from the source";
    // Neither a nor b exists yet, so the write has to create both levels.
    const fs::path nested = dir / "a" / "b";
    ASSERT_TRUE(write(nested, "out.txt", (dir / "src.txt").string(), "héllo"));
    EXPECT_EQ(file_text(nested / "out.txt"), "héllo");
    // Over an existing file: replaced, not appended.
    ASSERT_TRUE(write(nested, "out.txt", "", "x"));
    // The new text is shorter than the old on purpose: a write that did not truncate would leave
    // "xéllo" here.
    EXPECT_EQ(file_text(nested / "out.txt"), "x");
    // No content: the source is copied over the target.
    ASSERT_TRUE(write(nested, "out.txt", (dir / "src.txt").string(), std::nullopt));
    EXPECT_EQ(file_text(nested / "out.txt"), "from the source");
}

TEST_F(MultimodalFiles, FailuresCarryTheirTexts) {
    // The folder doesn't exist before the call. Finding it afterwards shows that it is created
    // before the copy is tried and is not rolled back when the copy fails.
    const fs::path fresh = dir / "fresh";
    auto copied = write(fresh, "t.bin", (dir / "missing.bin").string(), std::nullopt);
    ASSERT_FALSE(copied);
    EXPECT_TRUE(file_message(copied).starts_with("Failed to copy file: ")) << file_message(copied);
    EXPECT_TRUE(fs::is_directory(fresh));  // the folder stays

    // A regular file stands where a parent folder would be needed, so creating "sub" below it has
    // to fail.
    std::ofstream(dir / "plain") << "";
    auto made = write(dir / "plain" / "sub", "t", "", "x");
    ASSERT_FALSE(made);
    EXPECT_TRUE(file_message(made).starts_with("Failed to create directory: ")) << file_message(made);

    // A folder already has the target's name, so the creation step succeeds and the failure comes
    // from the write itself. The text is compared whole here, prefix and system message together.
    fs::create_directories(dir / "taken" / "t");
    auto written = write(dir / "taken", "t", "", "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(file_message(written), "Failed to write file content: Is a directory");
}

TEST_F(MultimodalFiles, ReadsBytesAsTheyAreAndFailsWithTheBareSystemText) {
    // The length is passed because the data starts with a zero byte: built from the bare literal,
    // the string would end there and be empty. The 0xff and 0x89 bytes are not valid UTF-8, so a
    // read that checked or converted text would show up.
    const std::string bytes("\x00\xff\x89PNG", 5);
    std::ofstream(dir / "bin", std::ios::binary) << bytes;
    std::ofstream(dir / "empty") << "";
    auto read = http_test::run(service.start_to_read_file_content((dir / "bin").string()));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, bytes);
    // An empty file is a successful read of zero bytes, not an error.
    auto empty = http_test::run(service.start_to_read_file_content((dir / "empty").string()));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");
    auto missing = http_test::run(service.start_to_read_file_content((dir / "nope").string()));
    ASSERT_FALSE(missing);
    // Reads report the system's text alone, unlike writes, which put a "Failed to ..." prefix
    // before it.
    EXPECT_EQ(std::get<FileError>(missing.error()).message, "No such file or directory");
}

// A FIFO or a device is refused without waiting for its other end (should an open wait all the
// same, the rescuer ends it and the checks fail).
TEST_F(MultimodalFiles, FifosAndDevicesAreRefusedWithoutWaiting) {
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(dir / "src.png") << "png";
    corvo::testing::FifoRescuer rescuer(fifo);
    // Folds success and failure into one string, so a read that wrongly succeeds shows up in the
    // failed check: reading /dev/null through would give "read 0 bytes".
    auto read_error = [&](const fs::path& path) {
        auto read = http_test::run(service.start_to_read_file_content(path.string()));
        return read ? std::string("read ") + std::to_string(read->size()) + " bytes"
                    : std::get<FileError>(read.error()).message;
    };
    auto write_error = [&](std::string name, std::string source, std::optional<std::string> content) {
        auto written = write(dir, std::move(name), std::move(source), std::move(content));
        // Mixing a temporary string with the returned reference makes the result a new string, so
        // nothing points into written after the lambda returns.
        return written ? std::string("written") : file_message(written);
    };
    EXPECT_EQ(read_error(fifo), "not a regular file");
    EXPECT_EQ(read_error("/dev/null"), "not a regular file");
    // A folder is told apart from the other non-regular files and has its own text.
    EXPECT_EQ(read_error(dir), "Is a directory");
    // The FIFO takes each role in turn: target of a content write, target of a copy, and source of
    // a copy. Opening a FIFO normally blocks until the other end is opened too, so each role could
    // hang by itself.
    EXPECT_TRUE(write_error("fifo", "", "x").starts_with("Failed to write file content: "));
    EXPECT_TRUE(write_error("fifo", (dir / "src.png").string(), std::nullopt).starts_with("Failed to copy file: "));
    EXPECT_TRUE(write_error("copy.png", fifo.string(), std::nullopt).starts_with("Failed to copy file: "));
    // An ordinary write into the same folder still works, so the refusals above come from the kind
    // of file and not from the folder.
    EXPECT_EQ(write_error("out.png", "", "x"), "written");
}

TEST(MultimodalImageCalls, GoToTheirPathsWithTheRecordsUnchanged) {
    MockBackend backend;
    // The replies are matched to the calls by order alone: upload, download, URL lookup, then the
    // download that must fail. Moving a call below means moving its reply too.
    backend.script({http_test::json_reply(200, R"({"message":"ok-up"})"),
                    http_test::json_reply(200, R"({"message":"ok-down","raw_body":"data:image/png;base64,AA=="})"),
                    http_test::json_reply(200, R"({"url_map":{"tos://a":"https://cdn/a"}})"),
                    http_test::json_reply(200, R"({"raw_body":"AA=="})")});
    MultimodalServiceImpl service(adapter::GatewayCalls(http_test::gateway_clients(backend.url())));
    chat::AgentContext context;
    context.user_info.user_id = "u-1";

    auto up = http_test::run(service.upload_image("AAAA", "inline; filename=a.png", "image/png", context));
    ASSERT_TRUE(up);
    EXPECT_EQ(up->message, "ok-up");
    auto down = http_test::run(service.download_image("img-1", "image/png", context));
    ASSERT_TRUE(down);
    EXPECT_EQ(down->raw_body, "data:image/png;base64,AA==");
    auto urls = http_test::run(service.get_resource_url({"tos://a"}, context));
    ASSERT_TRUE(urls);
    EXPECT_EQ(urls->url_map.at("tos://a"), "https://cdn/a");
    // A reply without "message" fails decoding and comes back as the client's error.
    auto bad = http_test::run(service.download_image("img-2", "image/png", context));
    ASSERT_FALSE(bad);
    // The error text has to name the missing field, so that a bad reply can be told from a failed
    // connection.
    EXPECT_NE(std::get<http::HTTPRequestError>(bad.error()).message.find("message"), std::string::npos);

    const auto requests = backend.requests();
    // Four calls, four requests: the reply that failed decoding was not asked for again.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].target, "/api/ide/v1/report/multimodal");
    // The bodies are compared as text, so the order of the keys counts as well as their values.
    EXPECT_EQ(requests[0].body, R"({"raw_body":"AAAA","content_disposition":"inline; filename=a.png","content_type":"image/png"})");
    EXPECT_EQ(requests[1].target, "/api/ide/v1/get/multimodal");
    EXPECT_EQ(requests[1].body, R"({"image_id":"img-1","content_type":"image/png"})");
    EXPECT_EQ(requests[2].target, "/api/ide/v1/get_resource_url");
    EXPECT_EQ(requests[2].body, R"({"uri_list":["tos://a"]})");
}

// The whole upload over the real clients: the token and both API calls on the mock back end, the
// bytes PUT over HTTPS to a store whose certificate only the CA-file setting makes trusted.
TEST(ImageUploadEndToEnd, UploadsOverTlsToTheStoreTheApplyCallNames) {
    MockBackend backend;
    multimodal_test::TlsServer store(200, "");
    // The store's port is known only at run time, so the reply is put together here. Doubled
    // braces are fmt's way to write a literal brace; the single pair takes host(), which is how
    // the uploader learns where to PUT.
    const std::string apply = fmt::format(
        R"({{"ResponseMetadata":{{"RequestId":"r1"}},"Result":{{"UploadAddress":{{"SessionKey":"sk-77",)"
        R"("UploadHosts":["{}"],"StoreInfos":[{{"StoreUri":"bucket/obj-9","Auth":"SpaceKey/abc"}}]}}}}}})",
        store.host());
    // The handler chooses by path and not by order, because the upload runs twice below and stops
    // at a different step each time. It holds its own copy of the apply reply.
    backend.route([apply](const RecordedRequest& r) -> std::optional<Step> {
        if (r.target == "/api/ide/v1/get_resource_upload_token")
            return http_test::json_reply(200, R"({"session_token":"st","current_time":"","access_key_id":"ak",)"
                                              R"("expired_time":"e","secret_access_key":"sk","service_id":"svc-1"})");
        if (r.target.starts_with("/?Action=ApplyImageUpload")) return http_test::json_reply(200, apply);
        if (r.target.starts_with("/?Action=CommitImageUpload"))
            return http_test::json_reply(200, R"({"ResponseMetadata":{},"Result":{"Results":[{"Uri":"tos-img/9"}]}})");
        return http_test::json_reply(404, "{}");
    });
    // The boot configuration is shared by the process, so it is kept here and put back after the
    // second upload.
    const ai_config::BootConfig saved = ai_config::get_boot_config();
    ai_config::BootConfig boot = saved;
    boot.glimbo = ai_config::GlimboConfig{ai_config::GlimboItem{backend.url() + "/", backend.url()}};
    ai_config::update_boot_config(boot);
    chat::AgentContext context;
    context.user_info.user_id = "42";
    const std::string image = "\x89PNG\r\n\x1a\n and not much more";

    // Untrusted without the setting: the PUT fails and nothing is committed.
    ::unsetenv("CORVO_HTTP_CA_FILE");
    auto untrusted = http_test::run(upload_image_bytes(image, "shot.png", context));
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().text().starts_with("Request error: ")) << untrusted.error().text();
    // The store records a request only after the TLS handshake, so an empty list shows that the
    // connection ended before HTTP began.
    EXPECT_TRUE(store.requests().empty());

    ::setenv("CORVO_HTTP_CA_FILE", store.ca_file().c_str(), 1);
    auto uploaded = http_test::run(upload_image_bytes(image, "shot.png", context));
    ::unsetenv("CORVO_HTTP_CA_FILE");
    // Setting and configuration are put back before the next check, because a failing ASSERT
    // leaves the test at once.
    ai_config::update_boot_config(saved);
    ASSERT_TRUE(uploaded) << uploaded.error().text();
    EXPECT_EQ(uploaded->uri, "tos-img/9");

    const auto puts = store.requests();
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].method, "PUT");
    // The path is the StoreUri of the apply reply with a slash in front, and the Authorization
    // header below is the Auth value beside it.
    EXPECT_EQ(puts[0].target, "/bucket/obj-9");
    EXPECT_EQ(puts[0].body, image);
    EXPECT_EQ(puts[0].header("Authorization"), "SpaceKey/abc");
    // The checksum is eight lower-case hex digits with leading zeros, so a value of 0xab would be
    // sent as 000000ab.
    EXPECT_EQ(puts[0].header("Content-CRC32"), fmt::format("{:08x}", util::crc32(0, image)));
    EXPECT_EQ(puts[0].header("X-Storage-U"), "42");
    EXPECT_EQ(puts[0].header("Content-Type"), "image/png");

    // Keeps the signed API calls, whose targets start with "/?", and drops the token requests,
    // which go to a named path.
    std::vector<RecordedRequest> api;
    for (const auto& r : backend.requests())
        if (r.target.starts_with("/?")) api.push_back(r);
    // The first upload got as far as apply and then failed at the PUT, so it adds one entry; the
    // second adds apply and commit. A commit after the failed PUT would make four.
    ASSERT_EQ(api.size(), 3u);  // apply, apply, commit
    EXPECT_EQ(api[1].method, "GET");
    EXPECT_EQ(api[2].method, "POST");
    // ServiceId comes from the token reply and SessionKey from the apply reply, so this line
    // checks that both were carried through to the last step.
    EXPECT_EQ(api[2].target, "/?Action=CommitImageUpload&ServiceId=svc-1&SessionKey=sk-77&Version=2018-08-01");
    EXPECT_EQ(api[2].header("x-amz-security-token"), "st");
    EXPECT_TRUE(api[2].header("authorization").value_or("").starts_with("AWS4-HMAC-SHA256 Credential=ak/"));
}

}  // namespace
}  // namespace corvo::multimodal
