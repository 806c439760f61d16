// The v3 fronts of the streamed file writers (write_to_file, write_to_product_document) over a
// scripted legacy writer, and WriteRefactorOutput over a temporary user data folder.
#include "domain/agent_v3/tools/file_writer_tools.hpp"
#include "domain/agent_v3/tools/tool_catalogue.hpp"
#include "domain/toolcall/tool_definition.hpp"

#include "../agent_v3/tools/tool_test_support.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvo::agent_v3::tools {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using framework::tool::ToolContext;
using testing::call_tool;
using testing::run;
using testing::shown;

// A legacy writer that answers what it is told and keeps the parameters and frames it got.
class FakeWriter final : public toolcall::BaseTool, public toolcall::ToolLifecycle {
public:
    // definition is static because it runs while the base class is being built, before this
    // object's own members exist.
    explicit FakeWriter(std::string name) : BaseTool(definition(std::move(name))) {}
    static toolcall::ToolDefinition definition(std::string name) {
        toolcall::ToolDefinition made;
        made.name = std::move(name);
        made.description = "writes a file";
        made.parameters = bj::parse(R"({"type":"object","properties":{}})");
        return made;
    }

    // The default is a complete reply that the fronts can decode. Tests replace it to script a
    // malformed reply or an error, and can do so after the tool is built because the tool shares
    // this writer.
    std::expected<bj::value, toolcall::ToolcallError> answer =
        bj::parse(R"({"status":"success","error_message":"","data":{"changes":[]}})");
    std::vector<bj::value> calls;
    std::vector<bj::value> frames;

    boost::asio::awaitable<std::expected<bj::value, toolcall::ToolcallError>> call(toolcall::SharedToolcallContext,
                                                                                std::string, bj::value params) override {
        calls.push_back(std::move(params));
        co_return answer;
    }
    boost::asio::awaitable<std::string> format_result(toolcall::SharedToolcallContext, bj::value params,
                                                      toolcall::ToolcallResult result) override {
        // Puts both inputs into the text, so a test can tell from the output which data and which
        // parameters the front handed over. Status and error message are left out.
        co_return "text of " + bj::serialize(result.data) + " for " + bj::serialize(params);
    }
    boost::asio::awaitable<std::expected<void, toolcall::ToolcallError>> lifecycle_on_generating(
        toolcall::SharedToolcallContext, bj::value params, bj::value) override {
        // The frame is stored before the error is returned, which lets a test show that later
        // frames still arrive after an earlier one was refused.
        frames.push_back(std::move(params));
        co_return std::unexpected(toolcall::ToolcallError::system("frame refused"));  // not looked at
    }
    boost::asio::awaitable<std::expected<void, toolcall::ToolcallError>> lifecycle_on_abort(
        toolcall::SharedToolcallContext, bj::value, bj::value) override {
        co_return std::expected<void, toolcall::ToolcallError>{};
    }
};

LegacyContextBuilder no_context() {
    // Succeeds with a default-made context. That is enough here because FakeWriter never looks at
    // the context it is given.
    return [](const ToolContext&) -> std::expected<toolcall::SharedToolcallContext, std::string> {
        return toolcall::SharedToolcallContext();
    };
}

// The members are initialized in the order they are declared, so the writers must stay above the
// tools built from them. Keeping the writers here lets a test script them and read what they
// received.
struct Writers {
    std::shared_ptr<FakeWriter> file = std::make_shared<FakeWriter>("write_to_file");
    std::shared_ptr<FakeWriter> document = std::make_shared<FakeWriter>("write_to_product_document");
    std::shared_ptr<framework::tool::Tool> file_tool = make_write_to_file_tool(file, no_context(), {});
    std::shared_ptr<framework::tool::Tool> document_tool =
        make_write_to_product_document_tool(document, no_context(), {});
};

TEST(FileWriterTools, TheLegacyWriterGetsTheParametersInItsFormAndWritesTheModelsText) {
    Writers w;
    EXPECT_EQ(w.file_tool->name(), "write_to_file");
    EXPECT_EQ(w.document_tool->name(), "write_to_product_document");
    // The cases fix how the parameters are rewritten: rewrite is filled in as false, the unknown
    // field "other" is dropped, and need_continue_write is passed on only when it is true. The
    // document tool also sends document_type, as null when the model gave none.
    const struct {
        bool document;
        std::string args;
        std::string sent;
    } cases[] = {
        {false, R"({"file_path":"a.txt","content":"x"})", R"({"file_path":"a.txt","content":"x","rewrite":false})"},
        {false, R"({"file_path":"a.txt","content":"x","need_continue_write":true,"other":1})",
         R"({"file_path":"a.txt","content":"x","rewrite":false,"need_continue_write":true})"},
        {true, R"({"file_path":"vemo://p/prd.md","content":"x","rewrite":true})",
         R"({"file_path":"vemo://p/prd.md","content":"x","rewrite":true,"document_type":null})"},
        {true, R"({"file_path":"prd.md","content":"x","document_type":"prd","need_continue_write":false})",
         R"({"file_path":"prd.md","content":"x","rewrite":false,"document_type":"prd"})"},
    };
    for (const auto& c : cases) {
        auto& legacy = c.document ? *w.document : *w.file;
        // One Writers serves all cases, so earlier calls are cleared to let the size check below
        // prove exactly one call for this case.
        legacy.calls.clear();
        auto result = call_tool(c.document ? *w.document_tool : *w.file_tool, bj::parse(c.args));
        ASSERT_TRUE(result) << c.args;
        ASSERT_EQ(legacy.calls.size(), 1u) << c.args;
        // Comparing JSON objects ignores the order of their keys. The check after it compares
        // serialized text, so there the fields must also come in the listed order.
        EXPECT_EQ(legacy.calls[0], bj::parse(c.sent)) << c.args;
        EXPECT_EQ(shown(result), "text of {\"changes\":[]} for " + bj::serialize(bj::parse(c.sent))) << c.args;
    }
}

TEST(FileWriterTools, AnUnreadableLegacyReplyFailsWithTheDecodersMessage) {
    // The three replies fail to decode in different ways: a required field is missing, the reply
    // is not an object, and the status has an unknown value.
    for (const char* reply : {R"({"status":"success"})", R"("written")", R"({"status":"done","error_message":"","data":{}})"}) {
        Writers w;
        w.file->answer = bj::parse(reply);
        w.document->answer = bj::parse(reply);
        for (auto* tool : {w.file_tool.get(), w.document_tool.get()}) {
            auto result = call_tool(*tool, bj::parse(R"({"file_path":"a.txt","content":"x"})"));
            ASSERT_TRUE(result) << reply;
            // The problem has to arrive as a FailResponse inside a valid result, not as a tool
            // error, so the result itself is asserted first.
            const auto* fail = std::get_if<framework::tool::FailResponse>(&*result);
            ASSERT_NE(fail, nullptr) << tool->name() << " read " << reply << " as " << shown(result);
            EXPECT_FALSE(fail->error_message.empty());
        }
    }
    Writers w;
    w.file->answer = bj::parse(R"({"status":"success"})");
    EXPECT_EQ(shown(call_tool(*w.file_tool, bj::parse(R"({"file_path":"a.txt","content":"x"})"))),
              "fail: missing field `error_message`");
    // Here the writer reports an error of its own instead of a reply. Its text is kept and
    // prefixed with the kind of error, "system error: ".
    w.file->answer = std::unexpected(toolcall::ToolcallError::system("Create file a.txt failed."));
    EXPECT_EQ(shown(call_tool(*w.file_tool, bj::parse(R"({"file_path":"a.txt","content":"x"})"))),
              "fail: system error: Create file a.txt failed.");
}

class Frames final : public framework::tool::ArgumentStream {
public:
    explicit Frames(std::vector<std::string> texts) {
        for (auto& t : texts) queue.push_back(bj::parse(t));
    }
    std::deque<bj::value> queue;
    boost::asio::awaitable<std::optional<framework::tool::ArgumentSnapshot>> next() override {
        if (queue.empty()) co_return std::nullopt;
        // The front value is copied into the snapshot before pop_front destroys it. An empty queue
        // returns nullopt, which ends the stream.
        framework::tool::ArgumentSnapshot snapshot{"c1", "write_to_file", queue.front()};
        queue.pop_front();
        co_return snapshot;
    }
};

TEST(FileWriterTools, EachFrameGoesToTheLegacyWriterAsTheRawArguments) {
    Writers w;
    const std::vector<std::string> frames = {R"({"file_path":"a.txt","content":"x","rewrite":false})",
                                             R"({"file_path":"a.txt","content":"xy","rewrite":false})"};
    auto streamed = run(w.file_tool->call_stream(ToolContext(), std::make_unique<Frames>(frames)));
    EXPECT_TRUE(streamed);  // a refused frame does not fail the stream
    // FakeWriter refuses each frame, so two stored frames mean that the front carried on after the
    // first refusal.
    ASSERT_EQ(w.file->frames.size(), 2u);
    EXPECT_EQ(w.file->frames[1], bj::parse(frames[1]));
    // Streaming only feeds the generating hook; the writer's call is left to the later tool call
    // with the final arguments.
    EXPECT_TRUE(w.file->calls.empty());
}

TEST(FileWriterTools, AfterTheModelsErrorTheFileIsStillWrittenAndTheOutputLimitAsksToContinue) {
    // Only the output limit is a case where the model could go on writing, so it alone keeps the
    // request to continue. A different chat error and a stream timeout stand for the rest.
    const struct {
        framework::tool::LLMError error;
        bool continued;
    } cases[] = {
        {framework::core::llm_error::LLMRawChatError{output_limit_error_code, "output limit", std::nullopt}, true},
        {framework::core::llm_error::LLMRawChatError{993, "timeout", std::nullopt}, false},
        {framework::tool::LLMError::stream_timeout(), false},
    };
    for (const auto& c : cases) {
        Writers w;
        // The writer answers with need_continue_write set to true in all three cases. A result
        // without the flag therefore shows that the front decides by the error and does not simply
        // pass the reply through.
        w.file->answer = bj::parse(R"({"status":"success","error_message":"","data":{"changes":[],"need_continue_write":true}})");
        auto result = run(w.file_tool->call_after_error(ToolContext(), bj::parse(R"({"file_path":"a.txt","content":"par"})"),
                                                        c.error));
        ASSERT_TRUE(result) << result.error().text();
        ASSERT_EQ(w.file->calls.size(), 1u);
        // The arguments may have been cut off by the error; what had arrived, here "par", is still
        // written.
        EXPECT_EQ(w.file->calls[0].at("content"), "par");
        const auto& success = std::get<framework::tool::SuccessResponse>(*result);
        // if_contains gives a null pointer for a missing key, so the check tells an absent flag
        // from one that is present but false.
        const auto* flag = success.original_result.at("data").as_object().if_contains("need_continue_write");
        EXPECT_EQ(flag != nullptr, c.continued) << bj::serialize(success.original_result);
        if (flag) {
            EXPECT_EQ(*flag, true);
        }
    }
}

// ---- WriteRefactorOutput ----

struct Refactor {
    // The folder is only named here, not created, so a test can use its existence as proof that
    // something was written. The name depends on the process alone, so two Refactor objects alive
    // at once would share it.
    fs::path root = fs::temp_directory_path() / ("v3_refactor_" + std::to_string(::getpid()));
    chat::AgentContext agent;
    WriteRefactorOutputTool tool{"writes refactor output", bj::parse(R"({"type":"object"})"), environment()};

    Refactor() {
        agent.device_id = "d1";
        agent.workspace_id = "w1";
    }
    // Removing the folder gives the next Refactor in this process a clean start, which the refusal
    // test needs for every one of its cases.
    ~Refactor() { fs::remove_all(root); }
    RefactorOutputEnvironment environment() {
        RefactorOutputEnvironment env;
        // Both callbacks capture this and read the fields when the tool runs, so ids changed after
        // construction are seen. For the same reason a Refactor must stay where it was built.
        env.agent_context = [this](const ToolContext&) -> std::optional<chat::AgentContext> { return agent; };
        env.user_data_dir = [this]() -> std::expected<std::string, std::string> { return root.string(); };
        return env;
    }
    std::expected<WriteRefactorOutputOutput, framework::tool::ToolError> call(std::optional<WriteRefactorOutputParams> p) {
        return run(tool.call(ToolContext(), std::move(p)));
    }
    std::string text(const WriteRefactorOutputOutput& output) {
        return std::string(run(tool.format_result(ToolContext(), std::nullopt, output)).value().as_string());
    }
};

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(WriteRefactorOutput, WritesTheNamedFileOfTheDevicesAndWorkspacesFolder) {
    Refactor r;
    auto first = r.call(WriteRefactorOutputParams{"notes.md", "\u20ac"});  // one three-byte character
    ASSERT_TRUE(first) << first.error().text();
    const fs::path file = r.root / "d1" / "w1" / "refactor" / "notes.md";
    EXPECT_EQ(first->data.file_path, file.string());
    // The tool counts bytes and not characters: the euro sign is one character but takes three
    // bytes in UTF-8.
    EXPECT_EQ(first->data.bytes_written, 3u);
    EXPECT_EQ(r.text(*first), "Successfully wrote 3 bytes to refactor output: " + file.string());

    // Writing the same name again replaces the old content instead of appending to it, and empty
    // content is accepted with a count of 0.
    auto second = r.call(WriteRefactorOutputParams{"notes.md", ""});  // replaces the file
    ASSERT_TRUE(second);
    EXPECT_EQ(second->data.bytes_written, 0u);
    EXPECT_EQ(read_all(file), "");

    // Built by hand, because the formatter needs no failed write: the status and the message are
    // enough to produce the text.
    WriteRefactorOutputOutput failed;
    failed.status = framework::tool::ToolcallStatus::failed;
    failed.error_message = "disk full";
    EXPECT_EQ(r.text(failed), "WRITE FAILED: disk full");
}

// The schema the model is given names the fields the tool reads.
TEST(WriteRefactorOutput, TheCataloguesToolAsksForABareFileNameAndTheContent) {
    auto services = std::make_shared<framework::TypeRegistry>();
    // The builder is registered before create runs, because the catalogue entry gets its services
    // only through this registry.
    services->set_global<LegacyContextBuilder>(no_context());
    const auto* item = find_v3_tool(toolcall::ToolName::write_refactor_output);
    ASSERT_NE(item, nullptr);
    auto made = item->create(ToolCreationInput{nullptr, services});
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ((*made)->name(), "WriteRefactorOutput");
    const auto& schema = (*made)->parameters();
    EXPECT_TRUE(schema.at("properties").as_object().contains("filename")) << bj::serialize(schema);
    // Arrays compare in order, so this fixes both the set of required fields and their sequence.
    EXPECT_EQ(schema.at("required"), bj::parse(R"(["filename","content"])"));
}

TEST(WriteRefactorOutput, NamesAndIdsThatCouldLeaveTheFolderAreRefusedBeforeAnythingIsWritten) {
    // Each row breaks one rule and leaves the other values valid, so the error can come only from
    // that rule. The name "a..b" climbs no folder and is refused all the same, because the check
    // looks for ".." anywhere in the text.
    const struct {
        std::optional<std::string> filename;
        std::optional<std::string> device;
        std::optional<std::string> workspace;
        std::string error;  // a part of the error text
    } cases[] = {
        {std::nullopt, "d1", "w1", "Params is missing"},
        {"", "d1", "w1", "filename cannot be empty"},
        {"a/b.md", "d1", "w1", "filename cannot contain path separators or '..'"},
        {"a\\b.md", "d1", "w1", "filename cannot contain path separators or '..'"},
        {"a..b", "d1", "w1", "filename cannot contain path separators or '..'"},
        {"n.md", std::nullopt, "w1", "device_id (unique_user_id) not found in agent context"},
        {"n.md", "d1", std::nullopt, "workspace_id not found in agent context"},
        {"n.md", "..", "w1", "device_id cannot contain path separators or '..'"},
        {"n.md", "d1/../../etc", "w1", "device_id cannot contain path separators or '..'"},
        {"n.md", "d1", "../w1", "workspace_id cannot contain path separators or '..'"},
        {"n.md", "d1", "a\\b", "workspace_id cannot contain path separators or '..'"},
    };
    for (const auto& c : cases) {
        Refactor r;
        r.agent.device_id = c.device;
        r.agent.workspace_id = c.workspace;
        std::optional<WriteRefactorOutputParams> params;
        // A row without a file name sends no parameters at all, which is a different case from an
        // empty name.
        if (c.filename) params = WriteRefactorOutputParams{*c.filename, "x"};
        auto out = r.call(params);
        ASSERT_FALSE(out) << c.error;
        // The parameter checks name the parameter and the reason; the rest are execution errors.
        std::string seen = out.error().text();
        if (const auto* param = std::get_if<framework::core::tool_error::InvalidParam>(&out.error()))
            seen += " (" + param->message + ")";
        EXPECT_NE(seen.find(c.error), std::string::npos) << seen;
        // The root itself must be missing, not just the file: the checks have to finish before the
        // first folder is created.
        EXPECT_FALSE(fs::exists(r.root)) << c.error;
    }
}

}  // namespace
}  // namespace corvo::agent_v3::tools
