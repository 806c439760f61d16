#include "infrastructure/adapter/ide_command/tool_command_response.hpp"

#include "infrastructure/adapter/ide_command/command_records.hpp"

#include "corvo/base/json_event_reader.hpp"

#include <array>
#include <limits>

namespace corvo::ide_command {

std::expected<OptionalTextResponse, json::DecodeError> parse_tool_command_response(std::string_view text) {
    return deserialize_tool_command_response<std::optional<std::string>>(text);
}

namespace {

// Reads a "listFolder" reply object, {"code": .., "errorMessage": .., "data": [entry, ..]} in any
// order, from the parser's events into the envelope. Whatever it does not read the way the codec
// would (an array for a record, a member of another type, a null where a value is required, a
// repeated or missing member, a number out of range, a fault of the text) makes it give up. Members
// the records do not have are skipped, whatever their values hold.
class ListFolderReplyReader : public json::EventReaderBase {
public:
    ToolCommandResponse<std::vector<ListItem>> out;

    bool on_object_begin(boost::system::error_code& ec) {
        if (skip_begin(ignored())) return true;
        if (depth_ == 0) {
            depth_ = envelope_depth;
            return true;
        }
        if (depth_ == list_depth) {
            out.data.emplace_back();
            item_seen_ = {};
            item_ = other;
            depth_ = item_depth;
            return true;
        }
        return give_up(ec);
    }
    bool on_object_end(std::size_t, boost::system::error_code& ec) {
        if (skip_end()) return true;
        if (depth_ == item_depth) {
            for (std::size_t m = 0; m < item_members; ++m)
                if (!item_seen_[m] && m != children_count && m != line_count) return give_up(ec);
            depth_ = list_depth;
            return true;
        }
        if (!envelope_seen_[code]) return give_up(ec);
        depth_ = 0;
        complete = true;
        return true;
    }
    bool on_array_begin(boost::system::error_code& ec) {
        if (skip_begin(ignored())) return true;
        if (depth_ == envelope_depth && envelope_ == data) {
            depth_ = list_depth;
            return true;
        }
        return give_up(ec);
    }
    bool on_array_end(std::size_t, boost::system::error_code&) {
        if (!skip_end()) depth_ = envelope_depth;
        return true;
    }

    bool on_key(std::string_view s, std::size_t, boost::system::error_code& ec) {
        const std::string_view key = whole_key(s);
        if (skipping()) return true;
        bool repeated = false;
        if (depth_ == envelope_depth) {
            envelope_ = envelope_member(key);
            if (envelope_ != other_member) repeated = std::exchange(envelope_seen_[envelope_], true);
        } else {
            item_ = item_member(key);
            if (item_ != other) repeated = std::exchange(item_seen_[item_], true);
        }
        return repeated ? give_up(ec) : true;
    }

    bool on_string_part(std::string_view s, std::size_t, boost::system::error_code& ec) { return text(s, ec); }
    bool on_string(std::string_view s, std::size_t, boost::system::error_code& ec) { return text(s, ec); }

    bool on_int64(std::int64_t v, std::string_view, boost::system::error_code& ec) {
        if (ignored()) return true;
        if (depth_ == envelope_depth && envelope_ == code && v >= std::numeric_limits<std::int32_t>::min() &&
            v <= std::numeric_limits<std::int32_t>::max()) {
            out.code = static_cast<std::int32_t>(v);
            return true;
        }
        if (v >= 0) return unsigned_number(static_cast<std::uint64_t>(v), ec);
        return give_up(ec);
    }
    bool on_uint64(std::uint64_t v, std::string_view, boost::system::error_code& ec) {
        if (ignored()) return true;
        return unsigned_number(v, ec);
    }
    bool on_double(double, std::string_view, boost::system::error_code& ec) { return ignored() || give_up(ec); }
    bool on_bool(bool v, boost::system::error_code& ec) {
        if (ignored()) return true;
        if (depth_ != item_depth || (item_ != is_file && item_ != is_directory)) return give_up(ec);
        (item_ == is_file ? out.data.back().is_file : out.data.back().is_directory) = v;
        return true;
    }
    bool on_null(boost::system::error_code& ec) {
        if (ignored()) return true;
        // An optional member: absent.
        if (depth_ == envelope_depth && envelope_ == error_message) {
            out.error_message.reset();
            return true;
        }
        if (depth_ == item_depth && (item_ == children_count || item_ == line_count)) {
            (item_ == children_count ? out.data.back().children_count : out.data.back().line_count).reset();
            return true;
        }
        return give_up(ec);
    }

private:
    static constexpr int envelope_depth = 1, list_depth = 2, item_depth = 3;
    enum EnvelopeMember { code, error_message, data, other_member };
    enum ItemMember { path, is_file, is_directory, mtime, ctime, size, name, children_count, line_count, other };
    static constexpr std::size_t item_members = other;

    static EnvelopeMember envelope_member(std::string_view key) {
        return key == "code" ? code : key == "errorMessage" ? error_message : key == "data" ? data : other_member;
    }
    ItemMember item_member(std::string_view key) const {
        static constexpr std::array<std::string_view, item_members> keys = {
            "path", "isFile", "isDirectory", "mtime", "ctime", "size", "name", "childrenCount", "lineCount"};
        // Mostly in this order: the member after the last one is tried first.
        const std::size_t next = item_ == other ? 0 : static_cast<std::size_t>(item_) + 1;
        if (next < item_members && keys[next] == key) return static_cast<ItemMember>(next);
        for (std::size_t m = 0; m < item_members; ++m)
            if (keys[m] == key) return static_cast<ItemMember>(m);
        return other;
    }

    // Inside a member's value that no record reads, or at the value of such a member.
    bool ignored() const {
        return skipping() || (depth_ == envelope_depth && envelope_ == other_member) ||
               (depth_ == item_depth && item_ == other);
    }
    bool unsigned_number(std::uint64_t v, boost::system::error_code& ec) {
        if (depth_ != item_depth) return give_up(ec);
        ListItem& item = out.data.back();
        switch (item_) {
            case mtime: item.mtime = v; return true;
            case ctime: item.ctime = v; return true;
            case size: item.size = v; return true;
            case children_count: item.children_count = v; return true;
            case line_count: item.line_count = v; return true;
            default: return give_up(ec);
        }
    }
    bool text(std::string_view s, boost::system::error_code& ec) {
        if (ignored()) return true;
        if (depth_ == envelope_depth && envelope_ == error_message) {
            if (out.error_message) out.error_message->append(s);
            else out.error_message.emplace(s);
            return true;
        }
        if (depth_ != item_depth || (item_ != path && item_ != name)) return give_up(ec);
        (item_ == path ? out.data.back().path : out.data.back().name).append(s);
        return true;
    }

    int depth_ = 0;
    EnvelopeMember envelope_ = other_member;
    ItemMember item_ = other;
    std::array<bool, 3> envelope_seen_{};
    std::array<bool, item_members> item_seen_{};
};

}  // namespace

std::optional<ToolCommandResponse<std::vector<ListItem>>> DirectReplyReader<std::vector<ListItem>>::read(
    std::string_view text) {
    return json::read_events<ListFolderReplyReader>(text, tool_command_max_depth);
}

}  // namespace corvo::ide_command
