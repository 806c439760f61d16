#include "message_outline.hpp"

#include "json_file.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <string>

namespace corvo::host {
namespace json = boost::json;

namespace {

using boost::system::error_code;

json::value empty_like(const json::value& v) {
    if (v.is_object()) return json::object();
    if (v.is_array()) return json::array();
    return v;
}

// Reads the events of one message and keeps the few members of the outline; everything else is
// only checked, not built.
class OutlineHandler {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    MessageOutline outline;
    bool needs_value = false;  // a kept member is a container: the outline needs the whole parse

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }

    bool on_object_begin(error_code&) { return open(true); }
    bool on_object_end(std::size_t, error_code&) { return close(); }
    bool on_array_begin(error_code&) { return open(false); }
    bool on_array_end(std::size_t, error_code&) { return close(); }

    bool on_key_part(json::string_view s, std::size_t, error_code&) {
        if (depth_ <= 2) key_part_.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, error_code&) {
        if (depth_ > 2) return true;
        key_part_.append(s.data(), s.size());
        (depth_ == 1 ? top_key_ : inner_key_).swap(key_part_);
        key_part_.clear();
        return true;
    }

    bool on_string_part(json::string_view s, std::size_t, error_code&) {
        if (kept()) string_part_.append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t, error_code&) {
        if (!kept()) {
            if (depth_ == 1) member_begins();
            return true;
        }
        string_part_.append(s.data(), s.size());
        scalar(json::string(string_part_));
        string_part_.clear();
        return true;
    }
    bool on_number_part(json::string_view, error_code&) { return true; }
    bool on_int64(std::int64_t v, json::string_view, error_code&) { return scalar(v); }
    bool on_uint64(std::uint64_t v, json::string_view, error_code&) { return scalar(v); }
    bool on_double(double v, json::string_view, error_code&) { return scalar(v); }
    bool on_bool(bool v, error_code&) { return scalar(v); }
    bool on_null(error_code&) { return scalar(nullptr); }
    bool on_comment_part(json::string_view, error_code&) { return true; }
    bool on_comment(json::string_view, error_code&) { return true; }

private:
    enum class Section { none, result, meta };

    // Whether a scalar read now goes into the outline.
    bool kept() const {
        if (depth_ == 1) return top_key_ == "id" || top_key_ == "method";
        if (depth_ == 2 && section_ == Section::result) return inner_key_ == "streamId";
        if (depth_ == 2 && section_ == Section::meta) return inner_key_ == "done";
        return false;
    }

    // A top-level member's value begins: it replaces what an earlier member of that name left.
    void member_begins() {
        if (top_key_ == "result") {
            outline.has_result = true;
            outline.stream_id.reset();
        } else if (top_key_ == "error") {
            outline.has_error = true;
        } else if (top_key_ == "meta") {
            outline.done.reset();
        }
    }

    bool open(bool is_object) {
        if (depth_ == 0) {
            outline.is_object = is_object;
        } else if (depth_ == 1) {
            member_begins();
            section_ = Section::none;
            if (top_key_ == "id") needs_value = true;
            else if (top_key_ == "method") outline.method = is_object ? json::value(json::object()) : json::value(json::array());
            else if (is_object && top_key_ == "result") section_ = Section::result;
            else if (is_object && top_key_ == "meta") section_ = Section::meta;
            inner_key_.clear();
        } else if (kept()) {
            if (section_ == Section::result) needs_value = true;
            else outline.done = is_object ? json::value(json::object()) : json::value(json::array());
        }
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    bool scalar(json::value v) {
        if (depth_ == 1) {
            member_begins();
            if (top_key_ == "id") outline.id = std::move(v);
            else if (top_key_ == "method") outline.method = std::move(v);
        } else if (kept()) {
            (section_ == Section::result ? outline.stream_id : outline.done) = std::move(v);
        }
        return true;
    }

    int depth_ = 0;
    Section section_ = Section::none;
    std::string top_key_;
    std::string inner_key_;
    std::string key_part_;
    std::string string_part_;
};

}  // namespace

std::optional<MessageOutline> outline_message(std::string_view text) {
    json::basic_parser<OutlineHandler> parser(message_parse_options());
    error_code ec;
    parser.write_some(false, text.data(), text.size(), ec);
    if (ec || parser.handler().needs_value) return std::nullopt;
    return std::move(parser.handler().outline);
}

MessageOutline outline_of(const json::value& message) {
    MessageOutline outline;
    const auto* object = message.if_object();
    if (!object) return outline;
    outline.is_object = true;
    if (const auto* id = object->if_contains("id")) outline.id = *id;
    if (const auto* method = object->if_contains("method")) outline.method = empty_like(*method);
    if (const auto* result = object->if_contains("result")) {
        outline.has_result = true;
        const auto* fields = result->if_object();
        if (const auto* stream = fields ? fields->if_contains("streamId") : nullptr) outline.stream_id = *stream;
    }
    outline.has_error = object->contains("error");
    if (const auto* meta = object->if_contains("meta"); meta && meta->is_object()) {
        if (const auto* done = meta->as_object().if_contains("done")) outline.done = empty_like(*done);
    }
    return outline;
}

}  // namespace corvo::host
