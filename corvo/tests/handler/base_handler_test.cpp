#include "fixture.hpp"

#include "framework/type_registry.hpp"
#include "handler/base_handler.hpp"
#include "handler/status.hpp"
#include "handler/validate.hpp"
#include "zuka/ipc/text_repair.hpp"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace corvo::handler {
namespace {

using testing::Captured;
using testing::CapturingSender;
using testing::run;

struct Unwritable {};

}  // namespace
}  // namespace corvo::handler

namespace corvo::json {
template <>
struct Codec<handler::Unwritable> {
    static bj::value encode(const handler::Unwritable&) { throw std::runtime_error("number out of range"); }
};
}  // namespace corvo::json

namespace corvo::handler {
namespace {

struct Fixture {
    std::shared_ptr<Captured> captured = std::make_shared<Captured>();
    telemetry::SharedDrelmExtras extras = std::make_shared<telemetry::DrelmExtras>();
    std::shared_ptr<BaseHandler> base = std::make_shared<BaseHandler>(
        std::make_unique<CapturingSender>(captured), extras, std::make_shared<ServiceModule>());
};

TEST(Envelopes, RepliesKeepKeyOrderAndWriteAbsentDataAsNull) {
    struct Case {
        bj::value value;
        std::string text;
    } cases[] = {
        {serialize_response(success_status(true)), R"({"message":"success","code":0,"data":true})"},
        {serialize_response(Response{"success", 0, std::nullopt}), R"({"message":"success","code":0,"data":null})"},
        {serialize_response(error_status(new_status(1010002, "Unauthorized"))),
         R"({"message":"Unauthorized","code":1010002,"data":null})"},
        {serialize_response(error_status(new_status_with_data(977, "quota", bj::value{{"a", 1}}))),
         R"({"message":"quota","code":977,"data":{"a":1}})"},
        {json::encode(StreamEvent{event_from_name("done"), 1}), R"({"event":"done","payload":1})"},
        {json::encode(StreamEvent{std::nullopt, 1}), R"({"event":"done","payload":1})"},
        {json::encode(StreamEvent{event_from_name("text_delta"), {{"t", "x"}}}),
         R"({"event":"text_delta","payload":{"t":"x"}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::to_text(c.value), c.text);
    EXPECT_EQ(error_debug(new_status(5, "m")), R"(ErrorResponse { code: 5, message: "m", data: None })");
}

TEST(Envelopes, RequestDebugFormNeverShowsTheToken) {
    auto r = testing::make_request("x", "y");
    auto text = json::debug_form(r);
    EXPECT_EQ(text.find("secret-token"), std::string::npos);
    EXPECT_TRUE(text.starts_with("Request { service: \"x\", method: \"y\""));
}

TEST(StatusConversion, CodesAndTexts) {
    using SK = ServiceError::Kind;
    struct Case {
        ErrorResponse got;
        std::int32_t code;
        std::string message;
    } cases[] = {
        {request_error_to_status({HTTPRequestError::Kind::request, 7, 502, "bad"}), 7, "bad"},
        {error_to_status({ModelCallError::Kind::system, "s"}), 8000000, "s"},
        {error_to_status({ModelCallError::Kind::render_error, "x"}), 8000001, "Render error: x"},
        {error_to_status({ModelCallError::Kind::llm_client_error, "m", 42}), 42, "m"},
        {error_to_status({ModelCallError::Kind::remote_error, "", 0, {HTTPRequestError::Kind::dns_error, 9, 0, "dns"}}),
         9, "dns"},
        {fast_apply_error_to_status({ApplyError::Kind::database, "db", 5}), 11000000, "db"},
        {fast_apply_error_to_status({ApplyError::Kind::not_changed}), 982, "fast apply not changed"},
        {fast_apply_error_to_status({ApplyError::Kind::model_response_content_empty}), 991,
         "fast apply model returned empty result"},
        {fast_apply_error_to_status({ApplyError::Kind::custom_error, "c", 77}), 77, "c"},
        {fast_apply_error_to_status({ApplyError::Kind::file_too_large, "big"}), 11000001, "big"},
        {fast_apply_error_to_status({ApplyError::Kind::fix_invalid_format, "fmt"}), 11000002, "fmt"},
        {service_error_to_status({SK::database, "locked", "", "", 3}), 3, "Database error: locked"},
        {service_error_to_status({SK::disk_full, "no space", "", "", 4}), 4, "Disk full: no space"},
        {service_error_to_status({SK::not_found, "", "agent", "42", 6}), 6, "agent with id 42 not found"},
        {service_error_to_status({SK::invalid_data, "bad", "agent", "", 8}), 8, "Invalid data for agent: bad"},
        {service_error_to_status({SK::system, "x", "", "", 1}), 1, "System error: x"},
        {service_error_to_status({SK::custom, "own", "", "", 2}), 2, "own"},
        {service_error_to_status({SK::method_not_found, "m", "", "", 3}), 3, "Method not found: m"},
        {service_error_to_status({SK::content_security_blocked, "", "r1", "d"}), 4410,
         "Content security blocked by rule 'r1': d"},
        {system_diagnosis_error_to_status({SystemDiagnosisError::Kind::model_config_not_found, "none"}), 978, "none"},
        {system_diagnosis_error_to_status({SystemDiagnosisError::Kind::llm_remote_error, "remote", 12}), 12, "remote"},
        {system_diagnosis_error_to_status({SystemDiagnosisError::Kind::system_error, "boom"}), 2000000,
         "[SystemDiagnosis] system error: boom"},
        {system_diagnosis_error_to_status(
             {SystemDiagnosisError::Kind::model_error, "", 0, {ModelCallError::Kind::render_error, "r"}}),
         2000000, "[SystemDiagnosis] model error: render error: r"},
        {handler_error_to_status({11, "h"}), 11, "h"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.code, c.code) << c.message;
        EXPECT_EQ(c.got.message, c.message);
        EXPECT_FALSE(c.got.data);
    }
}

TEST(StatusConversion, HttpErrorBodies) {
    auto ok = http::parse_http_error_response(R"({"message":"m","extra":true,"code":7})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->code, 7);
    EXPECT_EQ(ok->message, "m");
    auto arr = http::parse_http_error_response(R"( [7, "m"] )");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->code, 7);
    EXPECT_EQ(http::parse_http_error_response(R"({"message":"m"})").error(), "missing field `code`");
    EXPECT_EQ(http::parse_http_error_response(R"({})").error(), "missing field `code`");
    EXPECT_FALSE(http::parse_http_error_response(R"({"code":7,"message":"m"}x)"));
    EXPECT_FALSE(http::parse_http_error_response(R"({"code":7,"code":8,"message":"m"})"));
    EXPECT_FALSE(http::parse_http_error_response(R"({"code":4294967296,"message":"m"})"));
    EXPECT_FALSE(http::parse_http_error_response(R"([7])"));
}

struct Args {
    std::string biz_project_id;
    std::vector<std::string> root_paths;
};
CORVO_JSON_RECORD(Args, (), (biz_project_id, root_paths))
void corvo_validate_fields(const Args& a, FieldErrors& e) {
    check_length_min(e, "biz_project_id", a.biz_project_id, 1);
    check_length_min(e, "root_paths", a.root_paths, 1);
}

TEST(ValidateDto, DecodingAndRuleFailures) {
    struct Case {
        bj::value data;
        std::string message;  // empty: passes
    } cases[] = {
        {"", "Validate data failed, data is empty"},
        {R"({"biz_project_id":"p","root_paths":["/a"]})", ""},
        {bj::value{{"biz_project_id", "p"}, {"root_paths", bj::array{"/a"}}}, ""},
        {bj::array{"p", bj::array{"/a"}}, ""},
        {nullptr, "Validate data failed, invalid json: invalid type: null, expected struct Args"},
        {bj::object{}, "Validate data failed, invalid json: missing field `biz_project_id`"},
        {"{}", "Validate data failed, invalid json: missing field `biz_project_id` at line 1 column 2"},
        {R"({"biz_project_id":"p","root_paths":[],"x":1})",
         "Validating data failed: root_paths: Validation error: length [{\"min\": Number(1), \"value\": Array []}]"},
        {R"({"biz_project_id":"","root_paths":["a"]})",
         "Validating data failed: biz_project_id: Validation error: length [{\"min\": Number(1), \"value\": "
         "String(\"\")}]"},
        {R"({"biz_project_id":"","root_paths":[]})",
         "Validating data failed: biz_project_id: Validation error: length [{\"min\": Number(1), \"value\": "
         "String(\"\")}]\nroot_paths: Validation error: length [{\"min\": Number(1), \"value\": Array []}]"},
    };
    for (const auto& c : cases) {
        auto r = validate_dto<Args>(c.data);
        if (c.message.empty()) {
            EXPECT_TRUE(r) << json::to_text(c.data) << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << json::to_text(c.data);
            EXPECT_EQ(r.error().code, 1010001);
            EXPECT_EQ(r.error().message, c.message);
        }
    }
    for (const char* bad : {"   ", R"({"biz_project_id":"p","root_paths":["a"]}{})", R"({"biz_project_id":"p","biz_project_id":"q","root_paths":["a"]})"}) {
        auto r = validate_dto<Args>(bj::value(bad));
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().message.starts_with("Validate data failed, invalid json: ")) << r.error().message;
    }
}

// The text path repairs broken surrogate escapes before parsing (the cases of the repair itself are
// in the IPC tests), in one pass even over long runs of backslashes.
TEST(ValidateDto, TextPathRepairsSurrogatesInLinearTime) {
    auto r = validate_dto<Args>(bj::value(R"({"biz_project_id":"\uD800\u0041","root_paths":["a"]})"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->biz_project_id, "\xEF\xBF\xBD" "A");

    const std::string run(4 << 20, '\\');  // an even run: the backslashes escape each other
    auto long_run = validate_dto<Args>(bj::value(R"({"biz_project_id":")" + run + R"(\uDC00","root_paths":["a"]})"));
    ASSERT_TRUE(long_run) << long_run.error().message.substr(0, 200);
    EXPECT_EQ(long_run->biz_project_id.size(), run.size() / 2 + 3);
    EXPECT_TRUE(long_run->biz_project_id.ends_with("\\\xEF\xBF\xBD"));

    auto bad = validate_dto<Args>(bj::value(R"({"biz_project_id":"\uD800","root_paths":[1]})"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message,
              "Validate data failed, invalid json: invalid type: integer `1`, expected a string at line 1 column 42");
}

// The text is parsed as given and repaired only when it fails: every text, whether it parses, fails
// on a broken escape or fails elsewhere, is read as its repaired form would be.
TEST(ValidateDto, TextPathReadsEveryTextAsItsRepairedForm) {
    const char* cases[] = {
        R"({"biz_project_id":"\uD83D\uDE00","root_paths":["a"]})",
        R"({"biz_project_id":"\uD800\u0041","root_paths":["a"]})",
        R"({"biz_project_id":"\uDC00","root_paths":[1]})",
        R"({"biz_project_id":"\uD800\uZZZZ","root_paths":["a"]})",
        R"({"biz_project_id":"\uD800\n","root_paths":["a"]})",
        R"({"biz_project_id":"\uD800\)",
        R"({"biz_project_id":"\uD800)",
        R"({"biz_project_id":"p",,"x":"\uD800"})",
        R"({"biz_project_id":"p","root_paths":["a"]} "\uDC00")",
        R"({\uD800:1})",
        "{\"biz_project_id\":\"\\\\uD800\",\n\"root_paths\":[\"\\uDBFF\"], 2}",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        const auto given = validate_dto<Args>(bj::value(text));
        const auto repaired = validate_dto<Args>(bj::value(zuka::ipc::repair_surrogate_escapes(text)));
        ASSERT_EQ(given.has_value(), repaired.has_value());
        if (given) {
            EXPECT_EQ(given->biz_project_id, repaired->biz_project_id);
            EXPECT_EQ(given->root_paths, repaired->root_paths);
        } else {
            EXPECT_EQ(given.error().message, repaired.error().message);
        }
    }
}

TEST(BaseHandler, RecordsSizeAndErrorsInTheTelemetryExtras) {
    Fixture f;
    EXPECT_TRUE(run(f.base->send_success(true)));
    EXPECT_EQ(telemetry::drelm_event_extra(f.extras, "response_size_bytes"), "42");
    EXPECT_TRUE(run(f.base->send_empty_success()));
    EXPECT_TRUE(run(f.base->send_stream_event(StreamEvent{std::nullopt, "p"})));
    EXPECT_TRUE(run(f.base->send_unknown_method("corvo::handler::git::GitHandler", "nope")));
    EXPECT_EQ(f.captured->texts(), (std::vector<std::string>{
                                       R"({"message":"success","code":0,"data":true})",
                                       R"({"message":"success","code":0,"data":null})",
                                       R"({"message":"success","code":0,"data":{"event":"done","payload":"p"}})",
                                       R"({"message":"unknown method nope","code":1010003,"data":null})",
                                   }));
    EXPECT_EQ(telemetry::drelm_event_extra(f.extras, "code"), "1010003");
    EXPECT_EQ(telemetry::drelm_event_extra(f.extras, "message"), "unknown method nope");
}

TEST(BaseHandler, FailedWriteLeavesNoSizeButKeepsTheErrorExtras) {
    Fixture f;
    f.captured->fail = true;
    auto r = run(f.base->send_error(new_status(-5, "bad")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "send error: connection closed");
    EXPECT_FALSE(telemetry::drelm_event_extra(f.extras, "response_size_bytes"));
    EXPECT_EQ(telemetry::drelm_event_extra(f.extras, "code"), "-5");
    EXPECT_EQ(telemetry::drelm_event_extra(f.extras, "message"), "bad");
}

TEST(BaseHandler, ReplyThatCannotBeSerialisedIsAnsweredWithASystemError) {
    Fixture f;
    auto r = run(f.base->send_success(Unwritable{}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "serialize error: number out of range");
    EXPECT_EQ(f.captured->texts(), (std::vector<std::string>{
                                       R"({"message":"serialize error: number out of range","code":2000000,"data":null})"}));
}

TEST(TypeRegistry, ChildShadowsParentAndMissingTypesAreNamed) {
    auto root = std::make_shared<framework::TypeRegistry>();
    root->set_global<int>(1);
    root->set_global<std::string>(std::string("root"));
    auto child = framework::TypeRegistry::child_of(root);
    child->set_global<int>(2);
    EXPECT_EQ(child->get_global<int>(), 2);
    EXPECT_EQ(root->get_global<int>(), 1);
    EXPECT_EQ(child->get_global<std::string>(), "root");
    EXPECT_EQ(child->try_get_global<double>(), nullptr);
    EXPECT_EQ(child->try_get_global<std::shared_ptr<int>>(), nullptr);
    child->set_global<int>(3);
    EXPECT_EQ(child->get_global<int>(), 3);
    try {
        (void)child->get_global<std::shared_ptr<framework::TypeRegistry>>();
        FAIL();
    } catch (const framework::MissingGlobal& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Global of type std::shared_ptr<corvo::framework::TypeRegistry> has not been set");
    }
}

}  // namespace
}  // namespace corvo::handler
