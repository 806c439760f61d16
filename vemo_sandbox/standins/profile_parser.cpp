/*
 * Turns a sandbox profile written as nested parentheses into an ordered list of file-write rules,
 * then answers from that list what may be written. The text becomes a tree of nodes, the tree
 * becomes a Profile, and the remaining functions only read it. One part judges single paths and
 * picks the message for a denied one; the other builds the bubblewrap mounts that enforce the
 * rules. Both let a later rule override an earlier one, so the order of the rules must survive
 * every step.
 */
#include "profile_parser.hpp"

#include "corvo/base/encoding.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <variant>

namespace corvo::vemo_sandbox::standin {

namespace {

// `items` is filled for lists only, `text` for symbols and strings only. The kind keeps the word
// subpath apart from the string "subpath".
struct Node {
    enum class Kind { List, Symbol, String };
    Kind kind = Kind::Symbol;
    std::string text;
    std::vector<Node> items;
};

// A recursive reader with one cursor, pos_, that only moves forward. It holds a view, so the
// profile text must outlive it; the nodes own copies of their text.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    std::expected<std::vector<Node>, std::string> read_all() {
        std::vector<Node> forms;
        while (true) {
            // Skipped before the end test, so that blanks or a comment after the last form do not
            // make read() report an unexpected end.
            skip_space();
            if (pos_ >= text_.size()) return forms;
            auto node = read();
            if (!node) return std::unexpected(node.error());
            forms.push_back(std::move(*node));
        }
    }

private:
    void skip_space() {
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            // A comment runs to the end of its line; the newline itself is then skipped as a
            // blank.
            if (c == ';') {
                while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
            } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++pos_;
            } else {
                return;
            }
        }
    }

    std::expected<Node, std::string> read() {
        skip_space();
        if (pos_ >= text_.size()) return std::unexpected("unexpected end of profile");
        char c = text_[pos_];
        if (c == '(') {
            ++pos_;
            Node list{Node::Kind::List, {}, {}};
            while (true) {
                skip_space();
                if (pos_ >= text_.size()) return std::unexpected("unbalanced parentheses in profile");
                if (text_[pos_] == ')') {
                    ++pos_;
                    return list;
                }
                auto item = read();
                if (!item) return item;
                list.items.push_back(std::move(*item));
            }
        }
        // A list consumes its own closing parenthesis in the loop above, so one met here has no
        // opening partner.
        if (c == ')') return std::unexpected(fmt::format("unexpected ')' at offset {}", pos_));
        if (c == '"') return read_string();
        // Not empty, since blanks, quotes, parentheses and comments were dealt with before. The
        // `*` in `file-write*` is an ordinary character of the word.
        std::size_t start = pos_;
        while (pos_ < text_.size() && std::string_view(" \t\r\n();\"").find(text_[pos_]) == std::string_view::npos) ++pos_;
        return Node{Node::Kind::Symbol, std::string(text_.substr(start, pos_ - start)), {}};
    }

    // Expects the cursor on the opening quote and leaves it just after the closing one.
    std::expected<Node, std::string> read_string() {
        ++pos_;
        std::string out;
        while (pos_ < text_.size()) {
            char c = text_[pos_++];
            if (c == '"') {
                // No path holds a NUL: handed on, it would cut the path short to one of its parents.
                if (out.find('\0') != std::string::npos) return std::unexpected("a NUL byte in a profile string");
                return Node{Node::Kind::String, std::move(out), {}};
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= text_.size()) break;
            char e = text_[pos_++];
            switch (e) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case 'x': {
                    // Takes exactly two digits: `\x41` adds the byte 0x41. The length test comes
                    // first, so that substr never reaches past the end.
                    auto byte = pos_ + 2 <= text_.size() ? corvo::base::from_hex(text_.substr(pos_, 2)) : std::nullopt;
                    if (!byte) return std::unexpected("bad \\x escape in profile string");
                    out += *byte;
                    pos_ += 2;
                    break;
                }
                // A regex therefore needs its backslashes doubled: `\\.` in the profile yields
                // `\.`, while a single `\.` is an error.
                default: return std::unexpected(fmt::format("unknown escape \\{} in profile string", e));
            }
        }
        return std::unexpected("unterminated string in profile");
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

bool is_symbol(const Node& n, std::string_view text) { return n.kind == Node::Kind::Symbol && n.text == text; }

// Compares text by whole path components: "/a/b" lies under "/a", "/ab" does not. Neither links
// nor ".." are resolved here.
bool path_under(std::string_view path, std::string_view base) {
    if (base.empty()) return false;  // names no folder, so nothing lies under it
    // Handled apart because the last test wants a slash right after the base, which "/etc" does
    // not have after "/".
    if (base == "/") return true;
    while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
    return path == base || (path.starts_with(base) && path.size() > base.size() && path[base.size()] == '/');
}

bool rule_matches(const WriteRule& rule, std::string_view path) {
    switch (rule.filter) {
        case WriteRule::Filter::Everything: return true;
        case WriteRule::Filter::Subpath: return path_under(path, rule.value);
        case WriteRule::Filter::Literal: return path == rule.value;
        case WriteRule::Filter::Regex: {
            RE2::Options options;
            options.set_log_errors(false);
            const RE2 re(rule.value, options);
            // PartialMatch finds the pattern anywhere in the path unless the pattern is anchored.
            // One that does not compile matches nothing.
            return re.ok() && RE2::PartialMatch(re2::StringPiece(path.data(), path.size()), re);
        }
    }
    return false;
}

// Returns the last match, or null when no rule speaks of the path. With (deny file-write*)
// followed by an allow for subpath "/w", "/w/a" ends on the allow and "/etc" on the deny. The
// pointer leads into the profile's vector and is valid only while that stays unchanged.
const WriteRule* deciding_rule(const Profile& profile, std::string_view path) {
    const WriteRule* found = nullptr;
    for (const auto& rule : profile.write_rules) {
        if (rule_matches(rule, path)) found = &rule;
    }
    return found;
}

}  // namespace

// Fails on any form it cannot represent instead of dropping it, apart from `version`, allow rules
// for other operations, and `with` clauses other than a message.
std::expected<Profile, std::string> parse_profile(std::string_view text) {
    auto forms = Reader(text).read_all();
    if (!forms) return std::unexpected(forms.error());
    Profile profile;
    for (const auto& form : *forms) {
        if (form.kind != Node::Kind::List || form.items.empty() || form.items[0].kind != Node::Kind::Symbol) {
            return std::unexpected("profile forms must be lists that start with a word");
        }
        const std::string& head = form.items[0].text;
        if (head == "version") continue;
        if (head != "allow" && head != "deny") return std::unexpected(fmt::format("unsupported profile form ({} ...)", head));
        bool allow = head == "allow";
        if (form.items.size() < 2 || form.items[1].kind != Node::Kind::Symbol) {
            return std::unexpected(fmt::format("({} ...) without an operation", head));
        }
        const std::string& operation = form.items[1].text;
        // Narrower operations such as file-write-data give the same rule as file-write*, as
        // WriteRule does not record the operation.
        bool is_write = operation == "file-write*" || operation.starts_with("file-write");
        if (!is_write) {
            // Everything but file writes stays allowed here; a denial of it cannot be enforced.
            if (allow) continue;
            return std::unexpected(fmt::format("unsupported rule (deny {} ...)", operation));
        }
        std::optional<std::string> message;
        std::vector<WriteRule> filters;
        for (std::size_t i = 2; i < form.items.size(); ++i) {
            const Node& item = form.items[i];
            if (item.kind != Node::Kind::List || item.items.empty()) {
                return std::unexpected(fmt::format("unsupported filter in ({} {} ...)", head, operation));
            }
            // A `with` clause adds no filter, so a rule that has only a message still covers every
            // path. It may stand before or after the filters, because the message is handed out
            // after the loop.
            if (is_symbol(item.items[0], "with")) {
                if (item.items.size() == 3 && is_symbol(item.items[1], "message") &&
                    item.items[2].kind == Node::Kind::String) {
                    message = item.items[2].text;
                }
                continue;
            }
            if (item.items.size() != 2 || item.items[1].kind != Node::Kind::String) {
                return std::unexpected("a path filter takes one string");
            }
            WriteRule rule;
            rule.allow = allow;
            rule.value = item.items[1].text;
            if (is_symbol(item.items[0], "subpath")) {
                rule.filter = WriteRule::Filter::Subpath;
            } else if (is_symbol(item.items[0], "literal")) {
                rule.filter = WriteRule::Filter::Literal;
            } else if (is_symbol(item.items[0], "regex")) {
                rule.filter = WriteRule::Filter::Regex;
            } else {
                return std::unexpected(fmt::format("unsupported filter ({} ...)", item.items[0].text));
            }
            filters.push_back(std::move(rule));
        }
        if (filters.empty()) filters.push_back(WriteRule{allow, WriteRule::Filter::Everything, {}, {}});
        // One form yields one rule per filter, all with the same message: a deny with two literals
        // becomes two deny rules, in the order written.
        for (auto& rule : filters) {
            rule.message = message;
            profile.write_rules.push_back(std::move(rule));
        }
    }
    return profile;
}

// A path that no rule matches is writable, in keeping with the writable root that bwrap_arguments
// falls back to.
bool write_allowed(const Profile& profile, std::string_view path) {
    const WriteRule* rule = deciding_rule(profile, path);
    return rule == nullptr || rule->allow;
}

// Null means the write is allowed; an empty string means it is denied by a rule without a message.
// Callers must test the optional, not the text.
std::optional<std::string> denial_message(const Profile& profile, std::string_view path) {
    const WriteRule* rule = deciding_rule(profile, path);
    if (rule == nullptr || rule->allow) return std::nullopt;
    return rule->message.value_or("");
}

namespace {

// These are the paths that kernel_interface_arguments binds read-only; the two lists must change
// together.
constexpr std::array<std::string_view, 3> kernel_interfaces = {"/proc/sys", "/proc/sysrq-trigger", "/sys"};

}  // namespace

// Uses the first deny rule of the profile, not the one that decides for some path, for refusals
// that no rule caused. If that rule has no message the result is empty, even if a later one has.
std::string run_denial_message(const Profile& profile) {
    for (const auto& rule : profile.write_rules) {
        if (!rule.allow) return rule.message.value_or("");
    }
    return "";
}

// A denial by a rule comes first, with its own message. A path in the kernel interfaces is refused
// even where the profile allows it, and then gets the message of the run.
std::optional<std::string> refusal_message(const Profile& profile, std::string_view path) {
    if (auto message = denial_message(profile, path)) return message;
    if (!is_kernel_interface(path)) return std::nullopt;
    return run_denial_message(profile);
}

bool is_kernel_interface(std::string_view path) {
    return std::any_of(kernel_interfaces.begin(), kernel_interfaces.end(),
                       [&](std::string_view base) { return path_under(path, base); });
}

// These arguments have to follow those of bwrap_arguments, whose mounts of / and /proc would
// otherwise cover them.
std::vector<std::string> kernel_interface_arguments() {
    // The host's /proc/sys shows the same settings: each one is looked up in the namespaces of the
    // process that opens it. Bound recursively read-only, the mounts below it (binfmt_misc, and the
    // control groups below /sys) are too. /proc/sys is always there; the trigger only with magic
    // SysRq built in.
    return {"--ro-bind-try", "/sys",          "/sys",          "--ro-bind",           "/proc/sys",
            "/proc/sys",     "--ro-bind-try", "/proc/sysrq-trigger", "/proc/sysrq-trigger"};
}

namespace {

// One bubblewrap mount: a bind takes the host's source, so it hides whatever was mounted below its
// destination before it.
struct Mount {
    std::string option;
    std::string source;  // empty for --dev, --proc and --tmpfs
    std::string dest;
    // Decides whether pin_folders_above must act: folders on a mount without this mark are left
    // alone.
    bool writable = false;
    bool read_only_after = false;  // a --remount-ro follows
};

// Works on the text alone, without looking at the disk: "/a/./b//" becomes "/a/b". The root keeps
// its slash.
std::string lexical(std::string_view path) {
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    while (normal.size() > 1 && normal.ends_with('/')) normal.pop_back();
    return normal;
}

// Expects both paths without a trailing slash, as lexical() returns them. The index is in range,
// since equal paths are accepted before it.
bool covers(const std::string& dest, const std::string& path) {
    return dest == "/" || dest == path || (path.starts_with(dest) && path[dest.size()] == '/');
}

// Each writable folder between a protected path and the root becomes a mount point of itself, so
// that renaming or removing it fails (EBUSY) rather than moving the protected path away.
void pin_folders_above(std::vector<Mount>& mounts, const std::string& protected_path) {
    std::string path = lexical(protected_path);
    if (!path.starts_with('/')) return;
    // For "/w/a/b" this visits "/w" and "/w/a". The search starts at 1 to pass over the root, and
    // the last component is left out as no slash follows it.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string folder = path.substr(0, slash);
        std::size_t last = mounts.size();
        for (std::size_t k = 0; k < mounts.size(); ++k) {
            // The last mount that covers the folder is the one in effect there; `last` stays at
            // the list's size when there is none.
            if (covers(lexical(mounts[k].dest), folder)) last = k;
        }
        // A folder that is already a mount point needs no second pin, so several protected paths
        // below it share one.
        if (last == mounts.size() || !mounts[last].writable || lexical(mounts[last].dest) == folder) continue;
        // The place matters: a bind at the end of the list would hide the mounts below the folder,
        // among them the protected one. With / at index 0 and a read-only "/w/a" at index 3, the
        // pin for "/w" goes in at index 1.
        mounts.insert(mounts.begin() + static_cast<std::ptrdiff_t>(last) + 1, Mount{"--bind-try", folder, folder, true});
    }
}

}  // namespace

// Builds the list in profile order, since bubblewrap mounts in argument order and a later mount
// lies over an earlier one. The hidden folders follow the rules, and the pins are fitted in last.
std::expected<std::vector<std::string>, std::string> bwrap_arguments(const Profile& profile,
                                                                       const std::vector<std::string>& hidden) {
    std::vector<Mount> mounts;
    std::vector<std::string> protected_paths;
    // The fresh /dev and /proc must come after the bind of /, which would cover them.
    auto root = [&](bool writable) {
        mounts.push_back({writable ? "--bind" : "--ro-bind", "/", "/", writable});
        mounts.push_back({"--dev", "", "/dev"});
        mounts.push_back({"--proc", "", "/proc"});
    };
    bool rooted = false;
    for (const auto& rule : profile.write_rules) {
        // An empty path names nothing: it neither grants nor protects (and is not the root).
        bool names_path = rule.filter == WriteRule::Filter::Subpath || rule.filter == WriteRule::Filter::Literal;
        if (names_path && rule.value.empty()) continue;
        // A subpath made of slashes alone, such as "/", is the whole tree. Mounting the root again
        // covers the mounts of earlier rules, just as a later matching rule overrides them.
        bool everything = rule.filter == WriteRule::Filter::Everything ||
                          (rule.filter == WriteRule::Filter::Subpath && rule.value.find_first_not_of('/') == std::string::npos);
        if (everything) {
            root(rule.allow);
            rooted = true;
            continue;
        }
        // A path rule needs a root to lie on. It is writable here because no rule for everything
        // has come yet, and unmatched paths are allowed.
        if (!rooted) {
            root(true);
            rooted = true;
        }
        // The second form is a regex anchored at /dev.
        bool under_dev = rule.value.starts_with("/dev/") || rule.value.starts_with("^/dev/");
        if (rule.filter == WriteRule::Filter::Regex) {
            // The fresh /dev already holds the terminals; nothing else can be bound by pattern.
            if (rule.allow && under_dev) continue;
            return std::unexpected(fmt::format("unsupported regex rule \"{}\"", rule.value));
        }
        // The fresh /dev serves these paths, so the host's entry is not bound over it.
        if (rule.allow && under_dev) continue;
        // Source and destination are the same, so the path keeps showing the host's content and
        // only its writability changes.
        mounts.push_back({rule.allow ? "--bind-try" : "--ro-bind-try", rule.value, rule.value, rule.allow});
        if (!rule.allow) protected_paths.push_back(rule.value);
    }
    if (!rooted) root(true);
    // Added after all rules, so no rule's mount can bring a hidden folder's content back. The
    // tmpfs shows an empty folder, and the remount makes writes into it fail.
    for (const auto& dir : hidden) {
        mounts.push_back({"--tmpfs", "", dir, false, true});
        protected_paths.push_back(dir);
    }
    // Runs once the list is complete, because each pin is placed by the last mount that covers its
    // folder.
    for (const auto& path : protected_paths) pin_folders_above(mounts, path);

    std::vector<std::string> args;
    for (const auto& mount : mounts) {
        args.push_back(mount.option);
        // A bind gives option, source, destination; a tmpfs only option and destination. A hidden
        // "/h" becomes `--tmpfs /h --remount-ro /h`.
        if (!mount.source.empty()) args.push_back(mount.source);
        args.push_back(mount.dest);
        if (mount.read_only_after) args.insert(args.end(), {"--remount-ro", mount.dest});
    }
    return args;
}

}  // namespace corvo::vemo_sandbox::standin
