#pragma once
// Readers that take a record of a usual form straight from the parser's events, without a JSON
// value in between, and give up on anything else (which the record codec then decodes, with the
// same result or its error). A reader derives from EventReaderBase, fills its `out` and sets
// `complete` when the document's value ends; read_events runs it over one text.

#include <boost/json/basic_parser_impl.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::json {

// What every such reader shares: no limits but the parser's own, the events a reader of one
// document has nothing to do with, and the one way to give up.
struct EventReaderBase {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    bool complete = false;  // the document's value was read whole

    bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
        key_parts_.append(s);
        return true;
    }
    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
    bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
    bool on_comment(std::string_view, boost::system::error_code&) { return true; }

protected:
    static bool give_up(boost::system::error_code& ec) {
        ec = boost::json::error::exception;
        return false;
    }
    // The whole of the key the parser ends with `last`: `last` itself, or the parts it handed over
    // before, joined with it. Every `on_key` takes it first; the view holds until the next key.
    std::string_view whole_key(std::string_view last) {
        if (key_parts_.empty()) return last;
        key_.assign(key_parts_).append(last);
        key_parts_.clear();
        return key_;
    }
    // A container opened: counted, and true, when `ignored` (it lies in a value no record reads),
    // so that its end is known by skip_end.
    bool skip_begin(bool ignored) {
        if (!ignored) return false;
        ++skipping_;
        return true;
    }
    // A container closed: true when it was one skip_begin counted.
    bool skip_end() {
        if (skipping_ == 0) return false;
        --skipping_;
        return true;
    }
    bool skipping() const { return skipping_ > 0; }

private:
    std::size_t skipping_ = 0;  // the containers open inside a skipped value
    std::string key_parts_;
    std::string key_;
};

// The reader's record of `text`: nothing when it gave up, when the text is not one value with
// only white space after it, or when its nesting passes `max_depth` (use the codec's own limit).
template <class Reader>
std::optional<decltype(Reader::out)> read_events(std::string_view text, std::size_t max_depth) {
    boost::json::parse_options options;
    options.max_depth = max_depth;
    boost::json::basic_parser<Reader> parser(options);
    boost::system::error_code ec;
    const std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || !parser.handler().complete) return std::nullopt;
    if (text.find_first_not_of(" \t\r\n", n) != std::string_view::npos) return std::nullopt;
    return std::move(parser.handler().out);
}

}  // namespace corvo::json
