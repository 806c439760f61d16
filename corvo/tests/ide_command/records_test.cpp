// Reading the IDE's command replies into their records, and the arguments written for it.

#include "infrastructure/adapter/ide_command/command_log_text.hpp"
#include "infrastructure/adapter/ide_command/command_records.hpp"
#include "infrastructure/adapter/ide_command/integration_records.hpp"
#include "infrastructure/adapter/ide_command/tool_command_response.hpp"

#include <gtest/gtest.h>

namespace bj = boost::json;
namespace cj = corvo::json;
namespace ic = corvo::ide_command;

namespace {

// The decoded value's compact JSON, or "error: <message>".
template <class T>
std::string read(std::string_view text) {
    // Any read failure is folded into a string, so a case can expect a record or an error in the
    // same column.
    auto r = cj::from_text<T>(text);
    if (!r) return "error: " + r.error().message;
    // Writing the record back shows two things at once: which members were read, and how the
    // encoder orders them and writes the absent ones. Members that the record does not know are
    // gone from the output.
    return cj::to_text(cj::encode(*r));
}

// The struct holds plain pointers and copies no text, so a case built from a std::string needs
// that string to outlive the call to check().
struct ReadCase {
    const char* text;
    const char* expected;  // compact JSON of the record, or "error: ..." (a prefix when it ends in "*")
};

// T appears in no parameter, so each call has to name the record type. The checks are EXPECTs: one
// failing case is reported with its input and the rest still run.
template <class T>
void check(const std::vector<ReadCase>& cases) {
    for (const auto& c : cases) {
        std::string got = read<T>(c.text);
        std::string want = c.expected;
        // The empty test comes first because back() on an empty string is undefined. rfind(prefix,
        // 0) can match at position 0 alone, which makes it a starts-with test: "error: *" accepts
        // any error, while "error: invalid type*" also fixes the kind.
        if (!want.empty() && want.back() == '*')
            EXPECT_EQ(got.rfind(want.substr(0, want.size() - 1), 0), 0u) << c.text << " -> " << got;
        else
            EXPECT_EQ(got, want) << c.text;
    }
}

}  // namespace

// The envelope may be an object or an array in the order code, errorMessage, data. Code is
// required in both; data that is left out becomes the payload type's default value.
TEST(ToolCommandReplies, EnvelopeForms) {
    // For a struct payload, absent and null data differ. {"code":0} gives zero counts, but
    // {"code":0,"data":null} is an error, and null passes with the failure code 3 even when data
    // is read before code. A failure code does not excuse other wrong types: "x" still fails with
    // code 3.
    check<ic::ToolCommandResponse<ic::FileDiffResult>>({
        {R"({"data":{"insertLineCount":2,"deleteLineCount":1},"code":0,"x":[1]})",
         R"({"code":0,"errorMessage":null,"data":{"insertLineCount":2,"deleteLineCount":1}})"},
        {R"({"code":0})", R"({"code":0,"errorMessage":null,"data":{"insertLineCount":0,"deleteLineCount":0}})"},
        {R"([3,"m",{"insertLineCount":1,"deleteLineCount":1}])",
         R"({"code":3,"errorMessage":"m","data":{"insertLineCount":1,"deleteLineCount":1}})"},
        {R"([3,null])", R"({"code":3,"errorMessage":null,"data":{"insertLineCount":0,"deleteLineCount":0}})"},
        {R"({"errorMessage":"m"})", "error: missing field `code`"},
        {R"({"code":0,"code":1})", "error: duplicate field `code`"},
        {R"({"code":0,"data":null})", "error: invalid type: null*"},
        // a failure reply's null data is no data
        {R"({"data":null,"code":3})", R"({"code":3,"errorMessage":null,"data":{"insertLineCount":0,"deleteLineCount":0}})"},
        {R"([3,"m",null])", R"({"code":3,"errorMessage":"m","data":{"insertLineCount":0,"deleteLineCount":0}})"},
        {R"({"code":3,"data":"x"})", "error: invalid type: string*"},
        {R"({"code":0} x)", "error: *"},
        {R"({"code":1.5})", "error: invalid type*"},
    });
    // a reply without data: only absent or null data
    check<ic::ToolCommandResponse<ic::NoData>>({
        {R"({"code":0})", R"({"code":0,"errorMessage":null,"data":null})"},
        {R"({"code":0,"data":null})", R"({"code":0,"errorMessage":null,"data":null})"},
        {R"({"code":0,"data":{}})", "error: invalid type*"},
    });
    // optional payloads: absent and null give no result
    check<ic::ToolCommandResponse<std::optional<ic::OpenPreviewResult>>>({
        {R"({"code":0,"data":null})", R"({"code":0,"errorMessage":null,"data":null})"},
        {R"({"code":0,"data":{"success":true}})",
         R"({"code":0,"errorMessage":null,"data":{"success":true,"log":null,"serverNotRunning":null}})"},
        {R"({"code":0,"data":{"success":1}})", "error: invalid type*"},
    });
    // Absent data gives an empty list here. An element that is present gets no such default, so a
    // config without apiKey fails the whole reply.
    check<ic::ToolCommandResponse<std::vector<ic::LLMConfig>>>({
        {R"({"code":0})", R"({"code":0,"errorMessage":null,"data":[]})"},
        {R"({"code":0,"data":[{"provider":"p"}]})", "error: missing field `apiKey`"},
    });
}

// Lenient means that absent flags are false and unknown members are skipped, whatever they hold:
// the nested "enable" inside "o" does not set the outer flag. Wrong types, duplicates and a bare
// null are still errors. An array may be shorter than the record but not longer.
TEST(AbTestFlags, TwoFlagRecordsReadLeniently) {
    check<ic::ABTestVemoInsightsSkill>({
        {"{}", R"({"enable":false,"defaultInUse":false})"},
        {R"({"enable":true})", R"({"enable":true,"defaultInUse":false})"},
        {R"({"n":1,"a":[1,{"b":2}],"o":{"enable":false},"defaultInUse":true})", R"({"enable":false,"defaultInUse":true})"},
        {R"({"Enable":true})", R"({"enable":false,"defaultInUse":false})"},
        {R"({"enable":true,"enable":false})", "error: duplicate field `enable`"},
        {R"({"enable":"true"})", "error: invalid type*"},
        {"[true]", R"({"enable":true,"defaultInUse":false})"},
        {"[]", R"({"enable":false,"defaultInUse":false})"},
        {"[true,true,true]", "error: invalid length 3*"},
        {"null", "error: invalid type: null, expected struct ABTestVemoInsightsSkill"},
        {"true", "error: invalid type: boolean `true`, expected struct ABTestVemoInsightsSkill"},
        {" {} x", "error: *"},
    });
    // This record's member names are in snake case, so vondBuilderEnabled counts as an unknown
    // member and leaves the flag false. Renaming the member would change what is read as well as
    // what is written.
    check<ic::ABTestShallowMemento>({
        {R"({"enabled":true})", R"({"enabled":true,"vond_builder_enabled":false})"},
        {R"({"enabled":true,"vondBuilderEnabled":true})", R"({"enabled":true,"vond_builder_enabled":false})"},
    });
}

// The empty braces give the flag record its default values, and these are sent along as
// defaultValue. The expected texts pin the key, the member names and their order.
TEST(AbTestFlags, ArgumentsCarryTheKeyAndTheDefaults) {
    EXPECT_EQ(cj::to_text(cj::encode(ic::ABTestCommandArgs<ic::ABTestVemoInsightsSkill>{
                  std::string(ic::abtest_key_text(ic::ABTestKey::insights_skill)), {}})),
              R"({"key":"vemo_insights_skill","defaultValue":{"enable":false,"defaultInUse":false}})");
    EXPECT_EQ(cj::to_text(cj::encode(ic::ABTestCommandArgs<ic::ABTestShallowMemento>{
                  std::string(ic::abtest_key_text(ic::ABTestKey::shallow_memento)), {}})),
              R"({"key":"shallow_memento","defaultValue":{"enabled":false,"vond_builder_enabled":false}})");
    // The text of a key can't be worked out from its enumerator: some gain a "vemo_" prefix,
    // others such as core_memory stay as they are. A new key therefore needs its text spelled out.
    EXPECT_EQ(ic::abtest_key_text(ic::ABTestKey::ui_code_design_skill), "vemo_ui_code_design");
    EXPECT_EQ(ic::abtest_key_text(ic::ABTestKey::core_memory), "core_memory");
}

// A mode is read from a bare JSON string or from an object with the name as its one key and null
// as its value. Case matters, on without quotes is not JSON, and the code/data envelope is refused
// because this reply does not come wrapped in one.
TEST(PrivacyModeReplies, NamesOnly) {
    check<ic::AppPrivacyMode>({
        {R"("on")", R"("on")"},
        {R"( {"unknown":null} )", R"("unknown")"},
        {R"("On")", "error: unknown variant `On`*"},
        {"on", "error: *"},
        {R"({"code":0,"data":"on"})", "error: *"},
    });
}

TEST(IntegrationRecords, ReadRules) {
    // The one member is required, so the array form must have exactly one element. This differs
    // from the flag records, where [] is accepted.
    check<ic::InitEnvResponse>({
        {R"({"initializationId":"i1","x":[[1]]})", R"({"initializationId":"i1"})"},
        {R"(["i1"])", R"({"initializationId":"i1"})"},
        {"[]", "error: invalid length 0*"},
        {R"(["i1","i2"])", "error: invalid length 2*"},
    });
    // Status has no default when this record is read on its own, and its names are case-sensitive.
    // An absent environment is left out on writing, but inside a present one an absent installPath
    // or path is written as null.
    check<ic::CheckInitEnvStatusResponse>({
        {R"({"status":"Initializing"})", R"({"status":"Initializing"})"},
        {R"({"status":{"Failed":null}})", R"({"status":"Failed"})"},
        {R"({"status":"failed"})", "error: unknown variant `failed`*"},
        {R"({"environment":null})", "error: missing field `status`"},
        {R"({"status":"Success","environment":{"name":"node","version":"20","binaries":[{"name":"npm","version":"10"}]}})",
         R"({"status":"Success","environment":{"name":"node","version":"20","installPath":null,"binaries":[{"name":"npm","version":"10","path":null}]}})"},
    });
    // Inside the envelope, absent data falls back to the default record, whose status is
    // Initializing. A reply of just {"code":0} thus reads as a setup still under way, not as an
    // error, although the record itself insists on status.
    check<ic::ToolCommandResponse<ic::CheckInitEnvStatusResponse>>({
        {R"({"code":0})", R"({"code":0,"errorMessage":null,"data":{"status":"Initializing"}})"},
    });
    // A complete valid reply that the bad variants below are cut from. The negative createdAt
    // shows that the number is read as signed.
    const std::string deploy =
        R"({"id":"d","projectId":"p","alias":["a"],"previewUrl":"u","name":"n","url":"u","target":"t",)"
        R"("readyState":"READY","createdAt":-5,"creator":{"uid":"1","username":"me"},"inspectorUrl":"i"})";
    // Replacing zero characters inserts the text. The creator's email is absent from the input but
    // comes back as null, ahead of uid, so the written form differs from the input in just that
    // place.
    std::string deploy_written = deploy;
    deploy_written.replace(deploy_written.find(R"("uid")"), 0, R"("email":null,)");
    check<ic::DeployInfo>({
        {deploy.c_str(), deploy_written.c_str()},
    });
    // Each bad copy changes a single thing, so a failure can be traced to it. Here createdAt
    // becomes 1.5, which an integer member refuses.
    std::string fraction = deploy;
    fraction.replace(fraction.find("-5"), 2, "1.5");
    // The search is case-sensitive, so it skips the key readyState and lands on the value READY.
    std::string state = deploy;
    state.replace(state.find("READY"), 5, "LIVE!");
    // The 9 is the length of "uid":"1" with its quotes: five characters for the key, one colon,
    // three for the value. It must change if the sample's uid does.
    std::string twice = deploy;
    twice.replace(twice.find(R"("uid":"1")"), 9, R"("uid":"1","uid":"2")");
    // This loop proves only that each copy is refused. The next check names the reason for the
    // duplicate, which also shows that the rule reaches into the nested creator.
    for (const auto& bad : {fraction, state, twice}) EXPECT_EQ(read<ic::DeployInfo>(bad).rfind("error: ", 0), 0u) << bad;
    EXPECT_NE(read<ic::DeployInfo>(twice).find("duplicate field `uid`"), std::string::npos);
    check<ic::VercelDeployCreator>({{R"({"username":"me"})", "error: missing field `uid`"}});
    // Both members are optional and both are written as null when absent, so even {} gives a full
    // record.
    check<ic::DeployResponse>({
        {R"({"payload":null,"error":"quota"})", R"({"payload":null,"error":"quota"})"},
        {"{}", R"({"payload":null,"error":null})"},
    });
    // 2147483648 is one above the largest 32-bit signed integer. It is reported as an invalid
    // value, not an invalid type, because it is an integer but out of range. A null interval_count
    // reads as absent and is left out on writing.
    check<ic::StripePriceInfo>({
        {R"({"id":"p","currency":"usd","type":"one_time","interval_count":2147483648})", "error: invalid value*"},
        {R"({"id":"p","currency":"usd","type":"one_time","interval_count":null})",
         R"({"id":"p","currency":"usd","type":"one_time"})"},
    });
    // images and prices may be left out or null; id and name may not
    check<ic::StripeProduct>({
        {R"({"id":"s","name":"n","prices":[]})", R"({"id":"s","name":"n","prices":[]})"},
        {R"({"id":"s","name":"n","images":null,"prices":null})", R"({"id":"s","name":"n"})"},
        {R"({"id":"s","name":"n","images":[],"prices":[]})", R"({"id":"s","name":"n","images":[],"prices":[]})"},
        {R"({"name":"n"})", "error: missing field `id`"},
    });
    // Both an absent and a null selectedProducts lead to the same record, which is written without
    // the member. The public key is required.
    check<ic::StripePaymentStore>({
        {R"({"stripePk":"pk","stripeSk":"sk"})", R"({"stripePk":"pk","stripeSk":"sk"})"},
        {R"({"stripePk":"pk","stripeSk":"sk","selectedProducts":null})", R"({"stripePk":"pk","stripeSk":"sk"})"},
        {R"({"stripeSk":"sk"})", "error: missing field `stripePk`"},
    });
    // the wrappers: code first, then payload and error_message, both optional
    check<ic::StripeResponse>({
        {R"({"payload":null,"code":0})", R"({"code":0})"},
        {R"({"error_message":"x"})", "error: missing field `code`"},
    });
    // The output puts code first whatever the order of the input. A payload is optional, but one
    // that is present must be complete: a missing service_role_key fails the whole reply.
    check<ic::SupabaseResponse>({
        {R"({"error_message":"none","code":3})", R"({"code":3,"error_message":"none"})"},
        {R"({"code":0,"payload":{"anon_key":"a","project_url":"u"}})", "error: missing field `service_role_key`"},
    });
    // An unknown log level fails the whole item instead of dropping that one message.
    check<ic::LogItem>({
        {R"({"type":"t","source":"s","title":"x","messages":[{"logLevel":"debug"}]})", "error: unknown variant `debug`*"},
        {R"({"type":"t","source":"s","title":"x","messages":[{"logLevel":"warn","message":"m"}]})",
         R"({"type":"t","source":"s","title":"x","messages":[{"logLevel":"warn","message":"m"}]})"},
    });
    // Only content is needed. A status that is present must have the member's own type, and a
    // string is not it.
    check<ic::McpToolLikeResult>({
        {R"({"content":[],"status":"ok"})", "error: invalid type*"},
        {R"({"content":[]})", R"({"content":[]})"},
    });
}

// These records write an absent optional member as null, unlike the Stripe ones, which leave it
// out. Whoever receives the JSON sees the difference, so the two styles are not interchangeable.
TEST(IntegrationRecords, RecordsHandedOnWriteAnAbsentMemberAsNull) {
    check<ic::RuntimeEnvironment>({
        {R"({"name":"node","version":"20","binaries":[{"name":"npm","version":"10"}]})",
         R"({"name":"node","version":"20","installPath":null,"binaries":[{"name":"npm","version":"10","path":null}]})"},
        {R"({"name":"node","version":"20","installPath":null,"binaries":[]})",
         R"({"name":"node","version":"20","installPath":null,"binaries":[]})"},
        {R"({"name":"node","version":"20"})", "error: missing field `binaries`"},
    });
    // Absent messages are written as null, not as an empty list. The level may also come as
    // {"warn":null} and is written back as the plain name.
    check<ic::LogItem>({
        {R"({"type":"t","source":"s","title":"x"})", R"({"type":"t","source":"s","title":"x","messages":null})"},
        {R"({"type":"t","source":"s","title":"x","messages":[{"logLevel":{"warn":null}}]})",
         R"({"type":"t","source":"s","title":"x","messages":[{"logLevel":"warn","message":null}]})"},
    });
    check<ic::OpenPreviewResult>({
        {R"({"success":true})", R"({"success":true,"log":null,"serverNotRunning":null})"},
    });
    check<ic::VercelDeployCreator>({{R"({"uid":"1","username":"me"})", R"({"email":null,"uid":"1","username":"me"})"}});
    // The key mimeType is skipped as unknown, so mime_type is written as null. Of the members
    // shown, type is the one that may not be left out.
    check<ic::McpToolLikeResultContentItem>({
        {R"({"type":"image","data":"d","mimeType":"image/png"})",
         R"({"type":"image","text":null,"data":"d","mime_type":null})"},
        {R"({"text":"t"})", "error: missing field `type`"},
    });
    // every member of an extension run's reply may be absent; its positional form is code, result, message
    check<ic::RunAgentExtensionResponse>({
        {"{}", "{}"},
        {R"([3,{"content":[{"type":"text"},5]},"m"])",
         R"({"code":3,"result":{"content":[{"type":"text"},5],"isError":null,"historyRunMode":null},"message":"m"})"},
    });
}

// Three ways out are checked for secrets: the JSON meant for the model, the debug form for logs,
// and the text of decode errors.
TEST(IntegrationRecords, ServiceKeysStayOutOfWhatTheModelAndTheLogsSee) {
    ic::SupabaseProject project{"anon", "https://p", "ROLE-SECRET"};
    ic::StripePaymentStore store{"pk", "SK-SECRET", std::vector<ic::StripeProduct>{}};
    // The model's form drops the secret member entirely, name included, so nothing hints that a
    // value was held back.
    EXPECT_EQ(cj::to_text(ic::model_facing_json(project)), R"({"anon_key":"anon","project_url":"https://p"})");
    EXPECT_EQ(cj::to_text(ic::model_facing_json(store)), R"({"stripePk":"pk","selectedProducts":[]})");
    // The debug form keeps the member's name and masks its value, so a log still shows that the
    // field exists.
    EXPECT_EQ(cj::debug_form(project), R"(SupabaseProject { anon_key: "anon", project_url: "https://p", service_role_key: *** })");
    EXPECT_EQ(cj::debug_form(store).find("SK-SECRET"), std::string::npos);
    // a decode error never shows the secret value
    auto r = cj::from_text<ic::SupabaseProject>(R"({"anon_key":"a","project_url":"u","service_role_key":7})");
    // The test must stop here if decoding succeeded, since the next line reads the error.
    ASSERT_FALSE(r);
    // The digit 7 occurs in the input only as the key's value, so finding it in the message would
    // mean that the value had been quoted.
    EXPECT_EQ(r.error().message.find('7'), std::string::npos) << r.error().message;
}

TEST(CommandLogText, MasksSecretsAtAnyDepthAlsoInsideJsonTextAndCuts) {
    // K3 is a plain member, K1 sits in JSON held as a string, and K2 in a JSON string inside that
    // one. Masking has to parse strings that hold JSON and go down again at each level.
    bj::value packet = bj::parse(
        R"({"params":{"args":["{\"apiKey\":\"K1\",\"inner\":\"{\\\"token\\\":\\\"K2\\\"}\",\"n\":1}"]},)"
        R"("service_role_key":"K3","note":"{not json","list":"[1,2]"})");
    std::string shown = ic::loggable_json(packet);
    for (const char* secret : {"K1", "K2", "K3"}) EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
    // The harmless n survives and is still escaped once, so the inner JSON is put back as a string
    // and not as an object.
    EXPECT_NE(shown.find(R"(\"n\":1)"), std::string::npos) << shown;
    // This note starts like JSON but does not parse, and it must come through unchanged.
    EXPECT_NE(shown.find(R"("note":"{not json")"), std::string::npos) << shown;

    // text that is not JSON is masked as far as its shape allows
    EXPECT_EQ(ic::loggable_json_text(R"({"token":"K4", broken)").find("K4"), std::string::npos);

    // cut on a character boundary, with the whole size
    std::string text = "ab\xC3\xA9" + std::string(10, 'x');
    // The text has 14 bytes: two letters, one two-byte character and ten x. A cut at 3 would split
    // that character, so it falls back to 2; a cut at 4 keeps it whole. The size given is that of
    // the full text, not of the part left out.
    EXPECT_EQ(corvo::base::cut_for_log(text, 3), "ab...(14 bytes)");
    EXPECT_EQ(corvo::base::cut_for_log(text, 4), "ab\xC3\xA9...(14 bytes)");
    // Five bytes with a limit of five are within it, so no dots or size are added.
    EXPECT_EQ(corvo::base::cut_for_log("short", 5), "short");
    // a string cut off in the middle of its JSON text is still masked
    EXPECT_EQ(ic::loggable_json_text(R"({"args":["{\"apiKey\":\"K5\",\"more\":\"x)").find("K5"), std::string::npos);
}

// This goes through parse_tool_command_response instead of from_text, so the envelope rules are
// checked again for it. With optional text as data, null is accepted for code 0 too.
TEST(ToolCommandReplies, AnOptionalTextReplyReadsByTheEnvelopesRules) {
    struct Case {
        const char* text;
        const char* expected;  // code|errorMessage|data, "-" for none, or "error: ..." (a prefix when it ends in "*")
    };
    // In the array form data alone may be missing: [0,null] passes, while [0] fails with a message
    // that speaks of 3 elements. Anything but spaces after the closing brace is an error, even a
    // second object.
    const Case cases[] = {
        {R"({"code":0,"data":"x"})", "0|-|x"},
        {R"({"code":0})", "0|-|-"},
        {R"({"code":0,"data":null})", "0|-|-"},
        {R"(  {"data":"/bin/s","code":0}  )", "0|-|/bin/s"},
        {R"({"code":4001,"errorMessage":"bad","data":null,"extra":[1,2]})", "4001|bad|-"},
        {R"({"data":"x"})", "error: missing field `code`"},
        {R"({"code":0,"code":1})", "error: duplicate field `code`"},
        {R"({"code":0,"data":"a","data":"b"})", "error: duplicate field `data`"},
        {R"([0,null])", "0|-|-"},
        {R"([0,null,"x"])", "0|-|x"},
        {R"([0])", "error: invalid length 1, expected struct ToolCommandResponse with 3 elements"},
        {R"([])", "error: invalid length 0, expected struct ToolCommandResponse with 3 elements"},
        {R"([0,null,"x",1])", "error: invalid length 4, expected fewer elements in array"},
        {R"({"code":0,"data":3})", "error: invalid type: integer `3`, expected a string"},
        {R"({"code":2147483648})", "error: invalid value: integer `2147483648`, expected i32"},
        {R"({"code":"0"})", "error: invalid type: string \"0\", expected i32"},
        {R"("x")", "error: invalid type: string \"x\", expected struct ToolCommandResponse"},
        {R"({"code":0} x)", "error: *"},
        {R"({"code":0}{})", "error: *"},
    };
    for (const auto& c : cases) {
        auto r = ic::parse_tool_command_response(c.text);
        // Absent and null members both show as "-", so a case should not use "-" as a real message
        // or data.
        std::string got = !r ? "error: " + r.error().message
                             : std::to_string(r->code) + "|" + r->error_message.value_or("-") + "|" + r->data.value_or("-");
        std::string want = c.expected;
        // No empty test is needed before back(), since every expected text in this table has at
        // least two bars or an error.
        if (want.back() == '*')
            EXPECT_EQ(got.rfind(want.substr(0, want.size() - 1), 0), 0u) << c.text << " -> " << got;
        else
            EXPECT_EQ(got, want) << c.text;
    }
}
