/*
 * Declares plain value records for the graph's replies and ties each one to its JSON form.
 * CORVO_JSON_RECORD lists a record's members: their names are the keys, and their order is the
 * position in the array form, so reordering a list changes what is accepted. A corvo_json_options
 * overload beside a record says which keys may be missing, which are renamed and how a short array
 * is reported. The context records come first because the retrieval replies nest them. The codecs
 * are declared extern at the end and instantiated in ckg_reply_records_codec.cpp.
 */
#pragma once
// The code knowledge graph's replies as its JSON-RPC road carries them, one record per reply: each
// result is read strictly into its record (required keys, JSON types, the array form by position)
// before anything of it is used. An absent list stays absent here; the callers decide what it means.

#include "domain/ckg/ckg_records.hpp"
#include "domain/ckg/ckg_snippet_records.hpp"

#include "corvo/base/json_codec.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::ckg::jsonrpc {

using ckg::Error;
using ckg::InitResponse;
using ckg::IsCkgEnabledForNonWorkspaceScenarioResponse;
using ckg::RefreshTokenResponse;

// Arrays of the retrieval records may end before their trailing lists; a short one names the first
// position it lacks.
inline constexpr json::RecordOptions positional{.short_array_at_field = true};

// ---- context variables ----

struct Range {
    // In the array form a range is two numbers: [3, 9] gives start_line 3 and end_line 9. The
    // record itself has no rule that the start comes before the end.
    std::int32_t start_line = 0;
    std::int32_t end_line = 0;
};
CORVO_JSON_RECORD(Range, (), (start_line, end_line))

// The five span records share a layout and differ only in their names.
#define CORVO_CKG_SPAN_RECORD(T)                                                 \
    struct T {                                                                   \
        std::string file_path;                                                   \
        std::int32_t start_line = 0;                                             \
        std::int32_t end_line = 0;                                               \
        std::string content;                                                     \
        std::string provider;                                                    \
    };                                                                           \
    CORVO_JSON_RECORD(T, (), (file_path, start_line, end_line, content, provider)) \
    constexpr json::RecordOptions corvo_json_options(const T*) { return positional; }
CORVO_CKG_SPAN_RECORD(CodeChunkVariable)
CORVO_CKG_SPAN_RECORD(TextVariable)
CORVO_CKG_SPAN_RECORD(FileTopLevelVariable)
CORVO_CKG_SPAN_RECORD(ClassTopLevelVariable)
CORVO_CKG_SPAN_RECORD(EmbeddingChunkVariable)
#undef CORVO_CKG_SPAN_RECORD

struct FileVariable {
    // Has no line numbers, unlike the span records, and puts comment before provider. In the array
    // form provider is therefore at index 3 here and at index 4 in a span record.
    std::string file_path;
    std::string content;
    std::string comment;
    std::string provider;
};
CORVO_JSON_RECORD(FileVariable, (), (file_path, content, comment, provider))

struct UsefulFileInfo {
    std::string file_path;
    std::string content;
};
CORVO_JSON_RECORD(UsefulFileInfo, (), (file_path, content))

struct JsonFolderVariable {
    std::string file_path;
    std::string folder_tree;
    // A reply without a list reads as nullopt, which stays distinct from an empty list that was
    // sent. In the array form provider follows at index 3, so an absent list has to be null at
    // index 2 and cannot just be left out.
    std::optional<std::vector<UsefulFileInfo>> useful_files;
    std::string provider;
};
CORVO_JSON_RECORD(JsonFolderVariable, (), (file_path, folder_tree, useful_files, provider))

struct Member {
    // A member is an object with one key, or an array of one text; a bare string is not a Member.
    std::string content;
};
CORVO_JSON_RECORD(Member, (), (content))

struct MethodInfo {
    // This record serves class methods, test functions, callers, callees and the editor's callees,
    // so a change to its members or their order changes the form of all those lists.
    std::string file_path;
    std::int32_t start_line = 0;
    std::int32_t end_line = 0;
    std::string name;
    std::string signature;
    std::string comment;
    std::string content;
};
CORVO_JSON_RECORD(MethodInfo, (), (file_path, start_line, end_line, name, signature, comment, content))

struct JsonClassVariable {
    std::string file_path;
    std::int32_t start_line = 0;
    std::int32_t end_line = 0;
    std::string name;
    std::string comment;
    std::string content;
    // Each of the three lists is absent or present on its own: nullopt for one says nothing about
    // the others.
    std::optional<std::vector<Member>> members;
    std::optional<std::vector<MethodInfo>> methods;
    std::optional<std::vector<MethodInfo>> test_functions;
    std::string provider;
};
// The lists stand at positions 6 to 8 and provider after them at 9, so the lists are not the end
// of the array form.
CORVO_JSON_RECORD(JsonClassVariable, (),
                  (file_path, start_line, end_line, name, comment, content, members, methods, test_functions, provider))
inline constexpr std::array<std::string_view, 3> class_lists = {"members", "methods", "test_functions"};
// The pointer only selects this overload by type and its value is not used. The three names are
// texts, so renaming one of these members means changing class_lists too. provider is not among
// them and stays required, even when the lists are left out.
constexpr json::RecordOptions corvo_json_options(const JsonClassVariable*) {
    return {.defaulted = class_lists, .short_array_at_field = true};
}

// Begins with the same seven members as MethodInfo, in the same order, then adds three lists and
// provider. The nested entries are MethodInfo and not this type, so the relations go one level
// deep: a caller in callers has no callers of its own.
struct JsonMethodVariable {
    std::string file_path;
    std::int32_t start_line = 0;
    std::int32_t end_line = 0;
    std::string name;
    std::string signature;
    std::string comment;
    std::string content;
    std::optional<std::vector<MethodInfo>> callers;
    std::optional<std::vector<MethodInfo>> callees;
    std::optional<std::vector<MethodInfo>> test_functions;
    std::string provider;
};
CORVO_JSON_RECORD(JsonMethodVariable, (),
                  (file_path, start_line, end_line, name, signature, comment, content, callers, callees,
                   test_functions, provider))
inline constexpr std::array<std::string_view, 3> method_lists = {"callers", "callees", "test_functions"};
// Defaults positions 7 to 9, while provider at 10 stays required, as in JsonClassVariable.
constexpr json::RecordOptions corvo_json_options(const JsonMethodVariable*) {
    return {.defaulted = method_lists, .short_array_at_field = true};
}

// One retrieved piece of context: the kinds present name it; none, one or several may be.
struct JsonVariable {
    // Each kind starts as nullopt. A reader has to test every kind, since finding one does not
    // rule out another in the same variable.
    std::optional<CodeChunkVariable> code_chunk;
    std::optional<TextVariable> text;
    std::optional<JsonFolderVariable> folder;
    std::optional<FileVariable> file;
    std::optional<FileTopLevelVariable> file_top_level;
    // class is a C++ keyword, so the member has a trailing underscore and the rename table below
    // restores the key.
    std::optional<JsonClassVariable> class_;
    std::optional<ClassTopLevelVariable> class_top_level;
    std::optional<JsonMethodVariable> method;
    std::optional<EmbeddingChunkVariable> embedding_chunk;
};
// The order of the kinds is their position in the array form; class_ is at index 5, where no name
// is involved.
CORVO_JSON_RECORD(JsonVariable, (),
                  (code_chunk, text, folder, file, file_top_level, class_, class_top_level, method, embedding_chunk))
inline constexpr json::Rename json_variable_renames[] = {{"class_", "class"}};
// Maps class_ to the key "class" in the JSON. Without it {"class": {...}} would not fill class_.
// The left name in the table has to stay equal to the member's name.
constexpr json::RecordOptions corvo_json_options(const JsonVariable*) { return {.renames = json_variable_renames}; }

// Has no file_path: the file is named once, by the JsonCurrentEditorVariable that holds the
// entity. It is used both under a selected class and directly in JsonCurrentEditorEntity.
struct SelectedMethodInfo {
    std::int32_t start_line = 0;
    std::int32_t end_line = 0;
    std::string name;
    std::string comment;
    std::string content;
};
CORVO_JSON_RECORD(SelectedMethodInfo, (), (start_line, end_line, name, comment, content))

struct JsonSelectedClassInfo {
    std::int32_t start_line = 0;
    std::int32_t end_line = 0;
    std::string name;
    std::string comment;
    std::string content;
    // Methods chosen within this class. The entity has a second list of the same name and type
    // beside its classes, so a reader after every selected method has to walk both.
    std::optional<std::vector<SelectedMethodInfo>> selected_methods;
};
CORVO_JSON_RECORD(JsonSelectedClassInfo, (), (start_line, end_line, name, comment, content, selected_methods))
inline constexpr std::array<std::string_view, 1> selected_class_lists = {"selected_methods"};
// selected_methods is the last member, at position 5, so an array of five values, from start_line
// to content, is complete and leaves the list as nullopt.
constexpr json::RecordOptions corvo_json_options(const JsonSelectedClassInfo*) {
    return {.defaulted = selected_class_lists, .short_array_at_field = true};
}

// Both members are lists that may be left out, so {} and [] each read as an entity with neither
// list. That differs from entity being nullopt in the editor record, where no entity was sent at
// all.
struct JsonCurrentEditorEntity {
    std::optional<std::vector<JsonSelectedClassInfo>> selected_classes;
    std::optional<std::vector<SelectedMethodInfo>> selected_methods;
};
CORVO_JSON_RECORD(JsonCurrentEditorEntity, (), (selected_classes, selected_methods))
inline constexpr std::array<std::string_view, 2> entity_lists = {"selected_classes", "selected_methods"};
constexpr json::RecordOptions corvo_json_options(const JsonCurrentEditorEntity*) {
    return {.defaulted = entity_lists, .short_array_at_field = true};
}

// The line numbers of the two reference records are texts.
struct RefClassInfo {
    // Types are read strictly, so a JSON number such as 12 is refused for start_line here, while
    // the text "12" is kept as it stands. Whoever needs a number has to parse it and cope with
    // text that is not one.
    std::string file_path;
    std::string start_line;
    std::string end_line;
    std::string name;
    std::string content;
};
CORVO_JSON_RECORD(RefClassInfo, (), (file_path, start_line, end_line, name, content))

struct RefTypeInfo {
    // Has the layout of RefClassInfo but is a type of its own, so the compiler keeps ref_classes
    // and ref_types apart.
    std::string file_path;
    std::string start_line;
    std::string end_line;
    std::string name;
    std::string content;
};
CORVO_JSON_RECORD(RefTypeInfo, (), (file_path, start_line, end_line, name, content))

struct JsonCurrentEditorVariable {
    std::string file_path;
    std::string content;
    std::int32_t cursor_line = 0;
    // nullopt means that the reply had no range; a Range of 0 and 0 means that one was sent with
    // those numbers. The two are not the same for a reader.
    std::optional<Range> select_range;
    std::optional<Range> visible_range;
    std::optional<JsonCurrentEditorEntity> entity;
    std::optional<std::vector<MethodInfo>> callees;
    std::optional<std::vector<RefClassInfo>> ref_classes;
    std::optional<std::vector<RefTypeInfo>> ref_types;
};
CORVO_JSON_RECORD(JsonCurrentEditorVariable, (),
                  (file_path, content, cursor_line, select_range, visible_range, entity, callees, ref_classes,
                   ref_types))
inline constexpr std::array<std::string_view, 3> editor_lists = {"callees", "ref_classes", "ref_types"};
// The three lists are the last members, positions 6 to 8, so an array may end after entity at
// position 5. The ranges and the entity are optional but not named here, as this list holds only
// vectors.
constexpr json::RecordOptions corvo_json_options(const JsonCurrentEditorVariable*) {
    return {.defaulted = editor_lists, .short_array_at_field = true};
}

// ---- retrieval replies ----

struct Reference {
    // Names a place by file and lines and also by uri; the record does not check that the two
    // agree.
    std::string file_path;
    std::int32_t start_line = 0;
    std::int32_t end_line = 0;
    std::string uri;
    std::string name;
};
CORVO_JSON_RECORD(Reference, (), (file_path, start_line, end_line, uri, name))

struct Entity {
    std::string project_id;
    std::string entity_id;
};
CORVO_JSON_RECORD(Entity, (), (project_id, entity_id))

struct Snippet {
    // type and recall_type are kept as plain integers, so a value that the reader does not know
    // still decodes. Telling the known ones apart is left to the user of the record.
    std::string project_id;
    std::int32_t type = 0;
    std::string file_path;
    std::int32_t start_line = 0;
    std::int32_t end_line = 0;
    std::string content;
    std::int32_t recall_type = 0;
    std::string ckg_entity_id;
};
CORVO_JSON_RECORD(Snippet, (), (project_id, type, file_path, start_line, end_line, content, recall_type, ckg_entity_id))

struct DocChunk {
    std::string document_id;
    std::string team_document_id;
    std::string content;
};
CORVO_JSON_RECORD(DocChunk, (), (document_id, team_document_id, content))

using TextList = std::optional<std::vector<std::string>>;

// The four lists stand first, so in the array form their places have to be filled to reach code at
// index 5. In the keyed form they may go: {"empty_recall_reason": "", "code": 0} reads with all
// four as nullopt.
struct JsonRetrieveEntityResponse {
    std::optional<std::vector<Entity>> entities_by_user_message;
    TextList query_embedding_models;
    TextList vector_embedding_models;
    TextList entity_chunking_methods;
    std::string empty_recall_reason;
    std::int32_t code = 0;
    // May be absent even when code is not 0, so a reader has to test it before taking its text.
    std::optional<Error> error;
};
CORVO_JSON_RECORD(JsonRetrieveEntityResponse, (),
                  (entities_by_user_message, query_embedding_models, vector_embedding_models, entity_chunking_methods,
                   empty_recall_reason, code, error))
inline constexpr std::array<std::string_view, 4> entity_reply_lists = {
    "entities_by_user_message", "query_embedding_models", "vector_embedding_models", "entity_chunking_methods"};
// Names the lists only. empty_recall_reason and code are still required, so a reply without code
// is a decoding error and not a success with code 0.
constexpr json::RecordOptions corvo_json_options(const JsonRetrieveEntityResponse*) {
    return {.defaulted = entity_reply_lists, .short_array_at_field = true};
}

// Carries the editor state and the retrieved variables with their references. A reply that decodes
// may still be a failure: code and error have to be looked at first.
struct JsonRetrieveRelationResponse {
    std::optional<JsonCurrentEditorVariable> current_editor;
    std::optional<std::vector<JsonVariable>> variables;
    std::optional<std::vector<Reference>> references;
    // Read as plain text: JSON inside it is not parsed by this record, and malformed content does
    // not make the reply fail to decode.
    std::string json_result;
    std::string err_metric;
    std::int32_t code = 0;
    std::optional<Error> error;
};
CORVO_JSON_RECORD(JsonRetrieveRelationResponse, (),
                  (current_editor, variables, references, json_result, err_metric, code, error))
inline constexpr std::array<std::string_view, 2> relation_reply_lists = {"variables", "references"};
constexpr json::RecordOptions corvo_json_options(const JsonRetrieveRelationResponse*) {
    return {.defaulted = relation_reply_lists, .short_array_at_field = true};
}

// Joins the members of the relation reply and of the entity reply, in an order of its own. The
// array positions therefore differ: entities_by_user_message is at index 6 here and 0 in the
// entity reply, and code is at index 10 here and 5 in both others.
struct JsonRetrieveCodeChunkResponse {
    std::optional<JsonCurrentEditorVariable> current_editor;
    std::optional<std::vector<JsonVariable>> variables;
    std::optional<std::vector<Reference>> references;
    TextList query_embedding_models;
    TextList vector_embedding_models;
    TextList entity_chunking_methods;
    std::optional<std::vector<Entity>> entities_by_user_message;
    std::string empty_recall_reason;
    std::string json_result;
    std::string err_metric;
    std::int32_t code = 0;
    std::optional<Error> error;
};
CORVO_JSON_RECORD(JsonRetrieveCodeChunkResponse, (),
                  (current_editor, variables, references, query_embedding_models, vector_embedding_models,
                   entity_chunking_methods, entities_by_user_message, empty_recall_reason, json_result, err_metric,
                   code, error))
inline constexpr std::array<std::string_view, 6> code_chunk_reply_lists = {
    "variables", "references", "query_embedding_models", "vector_embedding_models", "entity_chunking_methods",
    "entities_by_user_message"};
// Covers all six vectors. The three texts and code remain required, so a reply that found nothing
// still has to send them.
constexpr json::RecordOptions corvo_json_options(const JsonRetrieveCodeChunkResponse*) {
    return {.defaulted = code_chunk_reply_lists, .short_array_at_field = true};
}

// Six lists of one type, told apart only by the member that holds them, so merging them loses how
// a snippet was found. The record has no options overload, unlike the three replies above; its
// lists are optional members and nothing more.
struct JsonRetrieveRelevantSnippetResponse {
    std::optional<std::vector<Snippet>> snippets_by_workspace;
    std::optional<std::vector<Snippet>> snippets_by_folder;
    std::optional<std::vector<Snippet>> snippets_by_file;
    std::optional<std::vector<Snippet>> snippets_by_code;
    std::optional<std::vector<Snippet>> snippets_by_current_file;
    std::optional<std::vector<Snippet>> snippets_by_interaction;
    std::int32_t code = 0;
    std::optional<Error> error;
};
CORVO_JSON_RECORD(JsonRetrieveRelevantSnippetResponse, (),
                  (snippets_by_workspace, snippets_by_folder, snippets_by_file, snippets_by_code,
                   snippets_by_current_file, snippets_by_interaction, code, error))

struct JsonRetrieveDocChunkResponse {
    // nullopt is a reply without a result, an empty vector is a result with no chunks; the caller
    // decides whether the two mean the same.
    std::optional<std::vector<DocChunk>> result;
    std::int32_t code = 0;
    std::optional<Error> error;
};
CORVO_JSON_RECORD(JsonRetrieveDocChunkResponse, (), (result, code, error))

// The document methods' reply; a null result is no reply at all.
struct JsonDocumentResponse {
    // std::map sorts by key, so walking the messages does not give the order in which the reply
    // listed them.
    std::optional<std::map<std::string, std::string>> err_msgs;
    std::int32_t code = 0;
    std::optional<Error> error;
};
CORVO_JSON_RECORD(JsonDocumentResponse, (), (err_msgs, code, error))

// ---- index, status and file replies ----

// A reply whose content nobody reads (the cursor move's): any object, or null.
struct CodeKGEmpty {};
CORVO_JSON_RECORD(CodeKGEmpty, (), ())

struct SetUpResponse {
    std::int32_t code = 0;
    std::optional<Error> error;
};
CORVO_JSON_RECORD(SetUpResponse, (), (code, error))

struct SetPrivacyModeResponse {
    // Same two members as SetUpResponse, yet a separate type, so the reply of one call cannot be
    // passed where another's is expected.
    std::int32_t code = 0;
    std::optional<Error> error;
};
CORVO_JSON_RECORD(SetPrivacyModeResponse, (), (code, error))

struct InitVirtualProjectsResponse {
    std::int32_t code = 0;
    std::optional<Error> error;
};
CORVO_JSON_RECORD(InitVirtualProjectsResponse, (), (code, error))

struct CancelIndexResponse {
    // The record does not tie this flag to code: {"succeed": false, "code": 0} decodes. Standing
    // first, it moves code to index 1, while the replies above with only code and error have it at
    // 0.
    bool succeed = false;
    std::int32_t code = 0;
    std::optional<Error> error;
};
CORVO_JSON_RECORD(CancelIndexResponse, (), (succeed, code, error))

struct DeleteIndexResponse {
    bool succeed = false;
    std::int32_t code = 0;
    std::optional<Error> error;
};
CORVO_JSON_RECORD(DeleteIndexResponse, (), (succeed, code, error))

struct JsonProjectBuildStatusSafe {
    std::int32_t status = 0;
    float progress = 0;
    std::int64_t success_index_files = 0;
    std::int64_t failed_index_files = 0;
    std::int64_t total_index_files = 0;
    bool empty_project = false;
    // An element type from ckg_records.hpp, shared with the records there, so changing it touches
    // both headers' forms.
    std::optional<std::vector<ckg::DocumentBuildStatus>> documents_status;
    // This member, exceeded_limit and actual_total_files may be missing and then keep 0, false and
    // 0. A reader cannot tell a file_limit of 0 that was sent from one that was not.
    std::int64_t file_limit = 0;
    bool exceeded_limit = false;
    std::int64_t actual_total_files = 0;
};
CORVO_JSON_RECORD(JsonProjectBuildStatusSafe, (),
                  (status, progress, success_index_files, failed_index_files, total_index_files, empty_project,
                   documents_status, file_limit, exceeded_limit, actual_total_files))
inline constexpr std::array<std::string_view, 3> build_status_defaults = {"file_limit", "exceeded_limit",
                                                                          "actual_total_files"};
// The three defaulted members are the last ones, positions 7 to 9, so a status that stops at
// documents_status still reads. A new member added after them has to be defaulted as well if such
// shorter replies are to be accepted.
constexpr json::RecordOptions corvo_json_options(const JsonProjectBuildStatusSafe*) {
    return {.defaulted = build_status_defaults};
}

// Here status is a map of records by key, while status inside each record is a number. One record
// that fails to decode fails the whole reply, as the map is read as one value.
struct JsonGetBuildStatusResponse {
    std::optional<std::map<std::string, JsonProjectBuildStatusSafe>> status;
    std::int32_t code = 0;
    std::optional<Error> error;
};
CORVO_JSON_RECORD(JsonGetBuildStatusResponse, (), (status, code, error))

struct DocumentIndexStatus {
    // The order differs from the usual one here: status comes first, then uri, then name.
    std::int32_t status = 0;
    std::string uri;
    std::string name;
};
CORVO_JSON_RECORD(DocumentIndexStatus, (), (status, uri, name))

struct JsonProjectDocumentsIndexStatus {
    std::int32_t status = 0;
    std::optional<std::vector<DocumentIndexStatus>> documents_status;
};
CORVO_JSON_RECORD(JsonProjectDocumentsIndexStatus, (), (status, documents_status))

struct JsonGetDocumentsIndexStatusResponse {
    // Has the two levels of JsonGetBuildStatusResponse, but under the key projects_status and with
    // fewer details for each entry.
    std::optional<std::map<std::string, JsonProjectDocumentsIndexStatus>> projects_status;
    std::int32_t code = 0;
    std::optional<Error> error;
};
CORVO_JSON_RECORD(JsonGetDocumentsIndexStatusResponse, (), (projects_status, code, error))

struct GetFileOutlineResponse {
    // Not optional, so the key is required even in a reply that carries an error; such a reply has
    // to send a text too, if only an empty one.
    std::string file_outline;
    std::int32_t code = 0;
    std::optional<Error> error;
};
CORVO_JSON_RECORD(GetFileOutlineResponse, (), (file_outline, code, error))

struct CfsResolveResponse {
    std::int32_t code = 0;
    std::optional<Error> error;
    // Stands after code and error, whereas GetFileOutlineResponse puts its text first. In the
    // array form local_path is at index 2.
    std::string local_path;
};
CORVO_JSON_RECORD(CfsResolveResponse, (), (code, error, local_path))

// A file's bytes: a JSON string's text, or an array of numbers 0 to 255.
struct CfsBytes {
    // Used as a byte container and not as text: it may hold zero bytes, so its length comes from
    // size() and not from a terminator.
    std::string bytes;
};

// content is not optional, and the codec of CfsBytes takes only a string or an array. A null
// content is thus a decoding error, and an empty file has to arrive as "" or [].
struct CfsReadResponse {
    std::int32_t code = 0;
    std::optional<Error> error;
    CfsBytes content;
};
CORVO_JSON_RECORD(CfsReadResponse, (), (code, error, content))

struct CfsFileInfo {
    std::string name;
    std::int64_t size = 0;
    bool is_dir = false;
    // Kept as the text that was sent; it is not parsed or checked as a time here.
    std::string mod_time;
};
CORVO_JSON_RECORD(CfsFileInfo, (), (name, size, is_dir, mod_time))

struct CfsListDirResponse {
    std::int32_t code = 0;
    std::optional<Error> error;
    // A plain vector, unlike the other lists in these records, so the key is required and a
    // directory without entries has to be sent as [].
    std::vector<CfsFileInfo> entries;
};
CORVO_JSON_RECORD(CfsListDirResponse, (), (code, error, entries))

}  // namespace corvo::ckg::jsonrpc

namespace corvo::json {
// Has to be declared before anything instantiates the codec of CfsReadResponse, since C++ does not
// allow a specialization after its first implicit use. That is why it stands ahead of the extern
// lines.
template <>
struct Codec<ckg::jsonrpc::CfsBytes> {
    static Result<ckg::jsonrpc::CfsBytes> decode(const bj::value& v, DecodeContext& ctx);
    // Writes a JSON string whichever form was read, so a round trip may change the form: [104,
    // 105] decodes to the bytes of "hi" and is written back as "hi".
    static bj::value encode(const ckg::jsonrpc::CfsBytes& v) { return bj::value(bj::string_view(v.bytes)); }
};
}  // namespace corvo::json

// These nineteen lines match the nineteen instantiations in ckg_reply_records_codec.cpp. A line
// added here without its partner there compiles and then fails at link time.
CORVO_JSON_RECORD_EXTERN(corvo::ckg::jsonrpc::JsonDocumentResponse);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::jsonrpc::CodeKGEmpty);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::jsonrpc::JsonRetrieveEntityResponse);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::jsonrpc::JsonRetrieveRelationResponse);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::jsonrpc::JsonRetrieveCodeChunkResponse);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::jsonrpc::JsonRetrieveRelevantSnippetResponse);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::jsonrpc::JsonRetrieveDocChunkResponse);
// Not a reply but an element of the variables lists; its own line lets it be decoded or encoded
// alone.
CORVO_JSON_RECORD_EXTERN(corvo::ckg::jsonrpc::JsonVariable);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::jsonrpc::SetUpResponse);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::jsonrpc::SetPrivacyModeResponse);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::jsonrpc::InitVirtualProjectsResponse);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::jsonrpc::CancelIndexResponse);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::jsonrpc::DeleteIndexResponse);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::jsonrpc::JsonGetBuildStatusResponse);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::jsonrpc::JsonGetDocumentsIndexStatusResponse);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::jsonrpc::GetFileOutlineResponse);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::jsonrpc::CfsResolveResponse);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::jsonrpc::CfsReadResponse);
CORVO_JSON_RECORD_EXTERN(corvo::ckg::jsonrpc::CfsListDirResponse);
