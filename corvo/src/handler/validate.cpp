#include "handler/validate.hpp"

#include "corvo/base/json_text.hpp"
#include "zuka/ipc/text_repair.hpp"

namespace corvo::handler {

void FieldErrors::add(std::string field, FieldError error) {
    for (auto& [name, list] : fields_)
        if (name == field) {
            list.push_back(std::move(error));
            return;
        }
    fields_.emplace_back(std::move(field), std::vector<FieldError>{std::move(error)});
}

std::string FieldErrors::text() const {
    std::string out;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (i) out += "\n";
        out += fields_[i].first + ": ";
        const auto& list = fields_[i].second;
        for (std::size_t j = 0; j < list.size(); ++j) {
            if (j) out += ", ";
            const auto& e = list[j];
            if (e.message) {
                out += *e.message;
                continue;
            }
            out += "Validation error: " + e.code + " [{";
            for (std::size_t k = 0; k < e.params.size(); ++k) {
                if (k) out += ", ";
                out += json::debug_quoted(e.params[k].first) + ": " + value_debug(e.params[k].second);
            }
            out += "}]";
        }
    }
    return out;
}

namespace {

std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string line_column(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

void check_length_min(FieldErrors& errors, std::string field, const std::string& value, std::size_t min,
                      std::optional<std::string> message) {
    if (scalar_count(value) >= min) return;
    errors.add(std::move(field),
               FieldError{"length", std::move(message), {{"min", bj::value(min)}, {"value", bj::value(value)}}});
}

void check_length_min(FieldErrors& errors, std::string field, const std::optional<std::string>& value, std::size_t min) {
    if (value) check_length_min(errors, std::move(field), *value, min);
}

void check_length_min(FieldErrors& errors, std::string field, const std::optional<std::vector<std::string>>& value,
                      std::size_t min) {
    if (value) check_length_min(errors, std::move(field), *value, min);
}

void check_length_min(FieldErrors& errors, std::string field, const std::vector<std::string>& value, std::size_t min,
                      std::optional<std::string> message) {
    if (value.size() >= min) return;
    bj::array a;
    for (const auto& s : value) a.emplace_back(s);
    errors.add(std::move(field),
               FieldError{"length", std::move(message), {{"min", bj::value(min)}, {"value", bj::value(std::move(a))}}});
}

void check_length_range(FieldErrors& errors, std::string field, const std::string& value, std::size_t min,
                        std::size_t max, std::optional<std::string> message) {
    const std::size_t n = scalar_count(value);
    if (n >= min && n <= max) return;
    errors.add(std::move(field), FieldError{"length",
                                            std::move(message),
                                            {{"min", bj::value(min)}, {"max", bj::value(max)}, {"value", bj::value(value)}}});
}

void check_length_range(FieldErrors& errors, std::string field, const std::vector<std::string>& value, std::size_t min,
                        std::size_t max) {
    if (value.size() >= min && value.size() <= max) return;
    bj::array a;
    for (const auto& s : value) a.emplace_back(s);
    errors.add(std::move(field),
               FieldError{"length",
                          std::nullopt,
                          {{"min", bj::value(min)}, {"max", bj::value(max)}, {"value", bj::value(std::move(a))}}});
}

std::string value_debug(const bj::value& v) {
    switch (v.kind()) {
        case bj::kind::null: return "Null";
        case bj::kind::bool_: return v.get_bool() ? "Bool(true)" : "Bool(false)";
        case bj::kind::int64:
        case bj::kind::uint64:
        case bj::kind::double_: return "Number(" + json::to_text(v) + ")";
        case bj::kind::string: return "String(" + json::debug_quoted(v.get_string()) + ")";
        case bj::kind::array: {
            std::string out = "Array [";
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out += ", ";
                first = false;
                out += value_debug(e);
            }
            return out + "]";
        }
        case bj::kind::object: {
            std::string out = "Object {";
            bool first = true;
            for (const auto& kv : v.get_object()) {
                if (!first) out += ", ";
                first = false;
                out += json::debug_quoted(kv.key()) + ": " + value_debug(kv.value());
            }
            return out + "}";
        }
    }
    return "Null";
}

namespace detail {

// The record's own object is the first level; a value at the 128th fails.
constexpr std::size_t max_dto_depth = 127;

std::expected<DtoText, std::string> parse_for_dto(std::string_view raw) {
    DtoText out;
    out.given = raw;
    // The parser refuses every broken surrogate escape, so a text that parses needs no repair and
    // is not scanned for one; a text that fails is read as repaired, if the repair changes it.
    auto parsed = json::parse_strict(raw, max_dto_depth);
    if (!parsed) {
        out.repaired = zuka::ipc::repaired_surrogate_escapes(raw);
        if (out.repaired) parsed = json::parse_strict(*out.repaired, max_dto_depth);
    }
    if (!parsed) return std::unexpected(parsed.error().reason + line_column(out.text(), parsed.error().offset + 1));
    out.parsed = std::move(*parsed);
    return out;
}

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the values of a JSON text that parsed begin and end, found again after a decode failed.
class Places {
public:
    explicit Places(std::string_view text) : t_(text) {}

    std::size_t skip_blank(std::size_t i) const {
        while (i < t_.size() && blank(t_[i])) ++i;
        return i;
    }
    // One past the closing quote of the string whose opening quote is at `i`.
    std::size_t string_end(std::size_t i) const {
        for (++i; i < t_.size() && t_[i] != '"'; ++i)
            if (t_[i] == '\\') ++i;
        return std::min(i + 1, t_.size());
    }
    // One past the value that begins at `i`.
    std::size_t value_end(std::size_t i) const {
        if (i >= t_.size()) return t_.size();
        if (t_[i] == '"') return string_end(i);
        if (t_[i] == '{' || t_[i] == '[') {
            std::size_t depth = 0;
            while (i < t_.size()) {
                const char c = t_[i];
                if (c == '"') {
                    i = string_end(i);
                    continue;
                }
                ++i;
                if (c == '{' || c == '[') ++depth;
                else if ((c == '}' || c == ']') && --depth == 0) return i;
            }
            return i;
        }
        while (i < t_.size() && !blank(t_[i]) && t_[i] != ',' && t_[i] != ']' && t_[i] != '}') ++i;
        return i;
    }

    struct Member {
        std::size_t key;      // its opening quote
        std::size_t key_end;  // one past its closing quote
        std::size_t value;
    };
    // The members of the object at `i` in text order, until `f` returns false.
    template <class F>
    void each_member(std::size_t i, F&& f) const {
        i = skip_blank(i + 1);
        while (i < t_.size() && t_[i] == '"') {
            Member m{i, string_end(i), 0};
            m.value = skip_blank(skip_blank(m.key_end) + 1);
            if (!f(m)) return;
            i = skip_blank(value_end(m.value));
            if (i < t_.size() && t_[i] == ',') i = skip_blank(i + 1);
        }
    }
    // The elements of the array at `i` by index, until `f` returns false.
    template <class F>
    void each_element(std::size_t i, F&& f) const {
        i = skip_blank(i + 1);
        for (std::size_t n = 0; i < t_.size() && t_[i] != ']'; ++n) {
            if (!f(n, i)) return;
            i = skip_blank(value_end(i));
            if (i < t_.size() && t_[i] == ',') i = skip_blank(i + 1);
        }
    }
    std::string key_of(const Member& m) const {
        std::string_view quoted = t_.substr(m.key, m.key_end - m.key);
        if (quoted.find('\\') == std::string_view::npos) return std::string(quoted.substr(1, quoted.size() - 2));
        auto unescaped = json::parse_first_value(quoted);
        return unescaped && unescaped->is_string() ? std::string(unescaped->get_string()) : std::string(quoted);
    }

    // The value at `path`, a JSON pointer as the decoder writes it (keys unescaped), or the deepest
    // value on the way when a step names nothing in the text.
    std::size_t find(std::string_view path) const {
        std::size_t at = skip_blank(0);
        while (path.size() > 1 && at < t_.size()) {
            std::string_view rest = path.substr(1);
            std::optional<std::size_t> next;
            std::size_t used = 0;
            if (t_[at] == '{') {
                each_member(at, [&](const Member& m) {
                    std::string key = key_of(m);
                    if (rest.starts_with(key) && (rest.size() == key.size() || rest[key.size()] == '/')) {
                        next = m.value;  // a repeated key: its last value is the one decoded
                        used = key.size();
                    }
                    return true;
                });
            } else if (t_[at] == '[') {
                std::size_t index = 0, digits = 0;
                while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
                    index = index * 10 + static_cast<std::size_t>(rest[digits++] - '0');
                if (digits > 0 && (digits == rest.size() || rest[digits] == '/'))
                    each_element(at, [&](std::size_t n, std::size_t i) {
                        if (n == index) next = i;
                        return n < index;
                    });
                used = digits;
            }
            if (!next) break;
            at = *next;
            path = rest.substr(used);
        }
        return at;
    }

    // One past the key `key` of the object at `at` and the blanks after it, at its `occurrence`-th
    // appearance (from 1).
    std::optional<std::size_t> after_key(std::size_t at, std::string_view key, std::size_t occurrence) const {
        std::optional<std::size_t> out;
        if (at >= t_.size() || t_[at] != '{') return out;
        each_member(at, [&](const Member& m) {
            if (key_of(m) == key && --occurrence == 0) out = skip_blank(m.key_end);
            return !out;
        });
        return out;
    }

private:
    std::string_view t_;
};

// The text between the first pair of backquotes of a message.
std::string_view quoted_name(std::string_view message) {
    const auto open = message.find('`');
    const auto close = open == std::string_view::npos ? open : message.find('`', open + 1);
    if (close == std::string_view::npos) return {};
    return message.substr(open + 1, close - open - 1);
}

}  // namespace

std::string text_decode_error(std::string_view text, const json::DecodeError& error) {
    const Places places(text);
    const std::size_t at = places.find(error.path);
    const char first = at < text.size() ? text[at] : '\0';
    std::string_view message = error.message;
    // How far the reader of the text had come when the record gave up.
    std::size_t reached = places.value_end(at);
    if (message.ends_with(", expected fewer elements in array")) {
        // The reader reads the elements the record takes and then finds more.
        std::optional<std::size_t> excess;
        if (error.first_excess && first == '[')
            places.each_element(at, [&](std::size_t n, std::size_t i) {
                if (n == *error.first_excess) excess = i + 1;
                return !excess;
            });
        return "trailing characters" + line_column(text, excess ? *excess : reached);
    }
    if (message.starts_with("duplicate field `") || message.starts_with("unknown field `")) {
        // Refused at the key itself: its second appearance, or the first unknown one.
        const std::size_t occurrence = message.starts_with("duplicate") ? 2 : 1;
        if (auto after = places.after_key(at, quoted_name(message), occurrence)) reached = *after;
    } else if (message.starts_with("unknown variant `") && first == '{') {
        places.each_member(at, [&](const Places::Member& m) {
            reached = m.key_end;
            return false;
        });
    } else if (message.starts_with("invalid value: map, expected map with a single key") && first == '{') {
        reached = at + 1;
        bool any = false;
        places.each_member(at, [&](const Places::Member& m) {
            reached = places.skip_blank(places.value_end(m.value));
            any = true;
            return false;
        });
        if (!any) reached = places.skip_blank(at + 1) + 1;
    } else if (message.starts_with("invalid type: ") || message.starts_with("invalid value: ")) {
        const std::string_view found = message.substr(message.find(": ") + 2);
        if (found.starts_with("map,") || found.starts_with("sequence,")) {
            reached = at;  // a container of the wrong kind is refused at its opening bracket
        } else if (first == '{') {
            // The value of an enumeration's single key ({"Name": 1}).
            places.each_member(at, [&](const Places::Member& m) {
                reached = places.value_end(m.value);
                return false;
            });
        }
    }
    return std::string(message) + line_column(text, reached);
}

}  // namespace detail

}  // namespace corvo::handler
