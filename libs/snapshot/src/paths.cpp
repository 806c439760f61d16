/*
 * Maps file paths from tools or the IDE to the form a snapshot stores, relative to the workspace
 * folder or to one of several roots. Paths are split into components and compared one by one, so a
 * prefix matches on whole names. When case does not matter, the stored path is lower-cased and the
 * spelling as given is kept beside it. Apart from real_case_path, the work is on text alone and
 * does not touch the file system.
 */
#include "corvo/snapshot/v2/paths.hpp"

#include "corvo/base/log.hpp"

#include <climits>
#include <cstdlib>
#include <cwctype>
#include <limits>
#include <locale.h>
#include <wctype.h>

namespace corvo::snapshot::v2 {

namespace {

// Components the standard way: a leading "/" is the root, repeated separators and "." after the
// start are dropped, ".." stays.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.starts_with('/')) out.emplace_back("/");
    std::size_t i = 0;
    bool first = true;
    // The bound includes path.size() so that the empty path and a trailing slash end normally: the
    // last part is empty and gets skipped. "/a//./b/" gives "/", "a", "b".
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        const auto part = path.substr(i, j - i);
        // A "." survives only as the very first component of a relative path: "./a" gives ".",
        // "a", while "/./a" gives "/", "a".
        if (!part.empty() && (part != "." || (first && out.empty()))) out.push_back(part);
        if (!part.empty()) first = false;
        i = j + 1;
    }
    return out;
}

// Neither a POSIX absolute path nor a Windows drive or share path.
bool is_relative(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
    // Two characters decide this, so "C:notes.txt" counts as a drive path too.
    const bool drive = path.size() >= 2 && path[1] == ':' &&
                       ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    return !drive;
}

// Folds only A to Z; bytes of non-ASCII characters have to match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return false;
    }
    return true;
}

// Reads one UTF-8 code point at i, which must be inside s, and moves i past it. A malformed or
// cut-off sequence yields U+FFFD and skips one byte, so a loop over the text keeps moving forward.
// Bytes C3 84 give (3 << 6) | 4 = 0xC4.
char32_t decode(std::string_view s, std::size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
    if (c < 0x80) return ++i, c;
    if ((c & 0xE0) == 0xC0 && cont(1)) {
        char32_t v = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
        i += 2;
        return v;
    }
    if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
        char32_t v = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
        i += 3;
        return v;
    }
    if ((c & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
        char32_t v = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
        i += 4;
        return v;
    }
    ++i;
    return 0xFFFD;
}

// Inverse of decode for one code point. U+03C3 takes two bytes: 0xC0 | 0x0F = CF, then 0x80 | 0x03
// = 83.
void encode(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Created once, on first use, and kept for the life of the process. Naming the locale makes
// lower-casing independent of the locale the program runs under.
locale_t utf8_locale() {
    static const locale_t loc = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
        return l != nullptr ? l : ::newlocale(LC_CTYPE_MASK, "C", nullptr);
    }();
    return loc;
}

}  // namespace

std::string lower_path_text(std::string_view text) {
    std::vector<char32_t> chars;
    chars.reserve(text.size());
    // Decoded in full first, because the sigma rule below looks at the neighbours on both sides.
    for (std::size_t i = 0; i < text.size();) chars.push_back(decode(text, i));
    const locale_t loc = utf8_locale();
    auto is_letter = [&](char32_t c) { return ::iswalpha_l(static_cast<wint_t>(c), loc) != 0; };
    std::string out;
    out.reserve(text.size());
    for (std::size_t k = 0; k < chars.size(); ++k) {
        const char32_t c = chars[k];
        // towlower sees one character without its context, so sigma is handled here. In "ΟΔΟΣ.txt"
        // the last Σ follows a letter and precedes a dot and becomes ς; in "ΣΑ" it becomes σ.
        if (c == U'\u03A3') {
            // Final sigma: after a letter and not before one.
            const bool after_letter = k > 0 && is_letter(chars[k - 1]);
            const bool before_letter = k + 1 < chars.size() && is_letter(chars[k + 1]);
            encode(out, after_letter && !before_letter ? U'\u03C2' : U'\u03C3');
        } else if (c == U'\u0130') {
            // This letter lowers to two code points, i and a combining dot above, which towlower
            // cannot return.
            encode(out, U'i');
            encode(out, U'\u0307');
        } else {
            encode(out, static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), loc)));
        }
    }
    return out;
}

// Gives the part of path below prefix, or nothing when path is not below it. With prefix
// "/work/app", "/work/app/src/a.c" gives "src/a.c", while "/work/app2/a.c" fails on the component
// "app2".
std::optional<StoredPath> strip_path_prefix(const std::optional<std::string>& prefix, std::string_view path,
                                            bool sensitive) {
    if (!prefix || prefix->empty()) return std::nullopt;
    const auto p = components(path);
    const auto root = components(*prefix);
    // A path equal to the prefix is refused as well, since no relative name would remain.
    if (p.size() <= root.size()) return std::nullopt;
    for (std::size_t i = 0; i < root.size(); ++i) {
        const bool same = sensitive ? p[i] == root[i] : ascii_iequal(p[i], root[i]);
        if (!same) return std::nullopt;
    }
    std::string rest;
    for (std::size_t i = root.size(); i < p.size(); ++i) {
        // A ".." is not resolved here, and it could lead back out of the prefix, so such a path is
        // refused.
        if (p[i] == "..") return std::nullopt;
        if (!rest.empty()) rest += '/';
        rest += p[i];
    }
    if (sensitive) return StoredPath{std::move(rest), std::nullopt};
    // Braced initialisers run left to right, so the lower-cased copy is made before rest is moved
    // away.
    return StoredPath{lower_path_text(rest), std::move(rest)};
}

// Among the roots that contain path, picks the one with the smallest id. A root without an id
// counts as the largest value, and on a tie the earlier candidate stays: ids 7, none and 3 select
// 3.
std::optional<MultiRootPath> find_min_id_prefix_root(std::string_view path, const std::vector<MultiRootPath>& candidates,
                                                     bool sensitive) {
    if (candidates.empty()) return std::nullopt;
    CORVO_LOG_DEBUG("[snapshot_v2] find_min_id_prefix_root start: path={}", path);
    const MultiRootPath* chosen = nullptr;
    std::size_t retained = 0;
    auto id_of = [](const MultiRootPath& r) { return r.id.value_or(std::numeric_limits<std::int32_t>::max()); };
    for (const auto& c : candidates) {
        if (!strip_path_prefix(c.root_absolute_path, path, sensitive)) continue;
        ++retained;
        if (chosen == nullptr || id_of(c) < id_of(*chosen)) chosen = &c;
    }
    CORVO_LOG_DEBUG("[snapshot_v2] find_min_id_prefix_root candidates: count={}", retained);
    if (chosen == nullptr) return std::nullopt;
    CORVO_LOG_DEBUG("[snapshot_v2] find_min_id_prefix_root found: id={}",
                    chosen->id ? "Some(" + std::to_string(*chosen->id) + ")" : std::string("None"));
    return *chosen;
}

// Tries the workspace folder first, then a relative path joined to the workspace, and root_path
// last. Only results from root_path carry the root prefix, which keeps equal names in different
// roots apart.
std::optional<StoredPath> resolve_relative_path(const std::optional<MultiRootPath>& root_path, std::string_view file_path,
                                                const std::optional<std::string>& workspace_folder, bool sensitive) {
    auto optional_text = [](const std::optional<std::string>& s) {
        return s ? "Some(\"" + *s + "\")" : std::string("None");
    };
    CORVO_LOG_DEBUG("[snapshot_v2] resolve_relative_path start: workspace_folder={}, root_path={}, file_path={}, "
                    "sensitive={}",
                    optional_text(workspace_folder),
                    optional_text(root_path ? std::optional<std::string>(root_path->root_absolute_path) : std::nullopt),
                    file_path, sensitive ? "true" : "false");
    if (auto inside = strip_path_prefix(workspace_folder, file_path, sensitive)) return inside;
    // A tool may name a file relative to the workspace, as the IDE resolves it when it writes.
    if (workspace_folder && !workspace_folder->empty() && is_relative(file_path)) {
        // The joined path goes through the same prefix check: "./a.c" becomes "a.c", and "../a.c"
        // is refused. That answer is final, and root_path is not tried for a relative path.
        std::string joined = *workspace_folder;
        if (!joined.ends_with('/')) joined += '/';
        joined += file_path;
        return strip_path_prefix(workspace_folder, joined, sensitive);
    }
    if (!root_path) return std::nullopt;
    auto inside = strip_path_prefix(root_path->root_absolute_path, file_path, sensitive);
    if (!inside) return std::nullopt;
    // The prefix is added after lower-casing, so root_path_id keeps its case in both the stored
    // and the real path.
    const std::string prefix = std::string(root_path_prefix) + root_path->root_path_id;
    StoredPath out{prefix + "/" + inside->stored, std::nullopt};
    if (inside->real) out.real = prefix + "/" + *inside->real;
    return out;
}

// Finds the spelling the disk uses for an existing file. The input is returned unchanged when
// realpath fails.
std::string real_case_path(const std::string& file_path) {
    char buf[PATH_MAX];
    if (::realpath(file_path.c_str(), buf) == nullptr) {
        CORVO_LOG_WARN("[snapshot_v2] resolve realpath failed, file_path: {}", file_path);
        return file_path;
    }
    std::string canonical(buf);
    // realpath also follows symbolic links and removes "..", so its answer is used only if it
    // differs from the input in case alone. A link that leads to another path keeps the path as
    // given.
    return lower_path_text(canonical) == lower_path_text(file_path) ? canonical : file_path;
}

}  // namespace corvo::snapshot::v2
