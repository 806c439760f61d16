/*
 * Finds the part of a text that closely matches a search text which need not occur there
 * literally, and returns it as a byte range. Text is decoded to code points, candidates are scored
 * by a weighted mix of edit distance, character cosine and word Jaccard, and the chosen range is
 * mapped back to bytes. search_text runs the methods in turn and collects each failure until one
 * succeeds; search_text_with_fallbacks adds logs and telemetry. Each method estimates its work
 * against search_max_ops, so that large inputs fail early instead of running long.
 */
#include "domain/apply/text_searcher.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/utf8.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/telemetry/events/tool_events.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace corvo::apply {

namespace {

// ---- characters ----

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // The range covers the typographic spaces; U+200B, the zero width space, lies just
            // outside it and counts as a word character.
            return c >= 0x2000 && c <= 0x200A;
    }
}

// One code point at `i`; bad bytes read as U+FFFD.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    const auto step = base::utf8::step(s, i);
    len = step.length;
    return step.code_point;
}

// The code points of a text with the byte offset of each (and the byte length at the end).
struct Chars {
    // Entry i of cp begins at byte off[i]. The extra last entry of off lets a range that ends at
    // the last character be converted like any other.
    std::u32string cp;
    std::vector<std::size_t> off;
};

Chars decode(std::string_view s) {
    Chars out;
    // The byte count is an upper bound for the number of code points, so the vectors need not grow
    // while decoding.
    out.cp.reserve(s.size());
    out.off.reserve(s.size() + 1);
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        out.off.push_back(i);
        out.cp.push_back(decode_at(s, i, len));
        i += len;
    }
    out.off.push_back(s.size());
    return out;
}

std::u32string to_u32(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        out.push_back(decode_at(s, i, len));
        i += len;
    }
    return out;
}

// Counts the bytes that are not UTF-8 continuation bytes, which for well-formed text is the number
// of code points. It needs no decoding, so sizes can be checked before a buffer is allocated.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// ---- saturating work estimates ----

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    // The division tests for overflow without causing it, and the check for zero keeps it defined.
    // An estimate that is too large sticks at the maximum, where wrapping round could make it look
    // cheap.
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Together with ceil_11 this gives the candidate lengths to try, about ten percent either side of
// the search length. For n = 5 they are 4 (from 4.5) to 6 (from 5.5); for n = 1 the lower bound is
// 0, so loops must cope with empty candidates.
std::size_t floor_09(std::size_t n) { return static_cast<std::size_t>(std::floor(0.9 * static_cast<double>(n))); }
std::size_t ceil_11(std::size_t n) { return static_cast<std::size_t>(std::ceil(1.1 * static_cast<double>(n))); }

// ---- similarity over code points ----

std::size_t levenshtein(std::u32string_view a, std::u32string_view b) {
    // The distance is symmetric, so the shorter text can be put in b to keep the single row small.
    if (a.size() < b.size()) std::swap(a, b);
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // One row stands in for the whole table. Before row[j] is overwritten its old value is
        // saved in up, which becomes diag, the upper left neighbour, for the next column.
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t up = row[j];
            std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + cost});
            diag = up;
        }
    }
    return row[b.size()];
}

double levenshtein_similarity(std::u32string_view a, std::u32string_view b) {
    std::size_t m = std::max(a.size(), b.size());
    // Two empty texts are equal, and this also avoids a division by zero.
    if (m == 0) return 1.0;
    return 1.0 - static_cast<double>(levenshtein(a, b)) / static_cast<double>(m);
}

// Compares how often each character occurs and ignores order, so "ab" and "ba" score 1. An empty
// text on either side gives 0, even if both are empty.
double cosine_u32(std::u32string_view a, std::u32string_view b) {
    if (a.empty() || b.empty()) return 0.0;
    std::unordered_map<char32_t, std::int64_t> ca, cb;
    for (char32_t c : a) ++ca[c];
    for (char32_t c : b) ++cb[c];
    std::int64_t dot = 0, sa = 0, sb = 0;
    for (const auto& [c, n] : ca) {
        sa += n * n;
        if (auto it = cb.find(c); it != cb.end()) dot += n * it->second;
    }
    for (const auto& [c, n] : cb) sb += n * n;
    if (sa == 0 || sb == 0) return 0.0;
    return static_cast<double>(dot) / (std::sqrt(static_cast<double>(sa)) * std::sqrt(static_cast<double>(sb)));
}

// The views point into the buffer behind s, which must outlive the set.
std::unordered_set<std::u32string_view> words_u32(std::u32string_view s) {
    std::unordered_set<std::u32string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_unicode_space(s[i])) ++i;
        std::size_t start = i;
        while (i < s.size() && !is_unicode_space(s[i])) ++i;
        if (i > start) out.insert(s.substr(start, i - start));
    }
    return out;
}

double jaccard_u32(std::u32string_view a, std::u32string_view b) {
    auto wa = words_u32(a);
    auto wb = words_u32(b);
    std::size_t inter = 0;
    for (const auto& w : wa)
        if (wb.contains(w)) ++inter;
    std::size_t uni = wa.size() + wb.size() - inter;
    // Neither text has a word, so the word sets are equal and the score is 1.
    if (uni == 0) return 1.0;
    return static_cast<double>(inter) / static_cast<double>(uni);
}

// The weights add up to 1. For "ab" and "ac" the edit part is 0.5, the cosine 0.5 and the Jaccard
// 0, which gives 0.25 + 0.1 + 0 = 0.35. Two empty texts reach only 0.8, because their cosine is 0.
double similarity_u32(std::u32string_view a, std::u32string_view b) {
    return 0.5 * levenshtein_similarity(a, b) + 0.2 * cosine_u32(a, b) + 0.3 * jaccard_u32(a, b);
}

using MethodResult = std::variant<TextSlice, SearchFailedReason>;

// Converts the half-open code point range [p, e) to a byte offset and length. In "é b" the offsets
// are 0, 2, 3, 4, so the range [0, 1) becomes offset 0 and length 2.
TextSlice byte_slice(const Chars& k, std::size_t p, std::size_t e) { return {k.off[p], k.off[e] - k.off[p]}; }

// ---- the methods ----

MethodResult exact_ignoring_whitespace(std::string_view content, std::string_view t) {
    // White space is removed from both texts before they are compared, while start and end
    // remember the bytes that each kept character of the content came from. With content "x = 1;"
    // and search "x=1" the hit at index 0 maps back to bytes 0 to 5, "x = 1".
    std::u32string s;
    for (char32_t c : to_u32(t))
        if (!is_unicode_space(c)) s.push_back(c);
    if (s.empty()) return SearchFailedReason::SearchContentEmpty;
    std::u32string c;
    std::vector<std::size_t> start, end;
    c.reserve(content.size());
    start.reserve(content.size());
    end.reserve(content.size());
    for (std::size_t i = 0; i < content.size();) {
        std::size_t len = 1;
        char32_t cp = decode_at(content, i, len);
        if (!is_unicode_space(cp)) {
            c.push_back(cp);
            start.push_back(i);
            end.push_back(i + len);
        }
        i += len;
    }
    if (c.size() < s.size()) return SearchFailedReason::SearchContentLongerThanCodeContent;
    if (sat_mul(s.size(), c.size()) > search_max_ops) return SearchFailedReason::ExceedMaxOpsLimit;
    std::u32string t32 = to_u32(t);
    std::u32string_view cv(c);
    std::size_t from = 0;
    while (true) {
        std::size_t i = cv.find(s, from);
        if (i == std::u32string_view::npos) break;
        std::size_t b = start[i];
        // The end of the last matched character is used, not the start of the next kept one, so
        // white space after the match stays outside it.
        std::size_t e = end[i + s.size() - 1];
        std::u32string excerpt = to_u32(content.substr(b, e - b));
        // The stripped texts are equal here, but the originals may differ much in spacing, so the
        // excerpt is scored with its white space. The first hit that passes is returned, not the
        // best one.
        if (similarity_u32(excerpt, t32) >= search_min_similarity) return TextSlice{b, e - b};
        // Moving on by one character also finds hits that overlap the rejected one.
        from = i + 1;
    }
    return SearchFailedReason::NoMatchFound;
}

std::vector<std::size_t> occurrences(std::u32string_view k, std::u32string_view w) {
    std::vector<std::size_t> out;
    // An empty word would be found at every position, so it yields no occurrences.
    if (w.empty()) return out;
    // The positions come out in ascending order and may overlap.
    for (std::size_t i = k.find(w); i != std::u32string_view::npos; i = k.find(w, i + 1)) out.push_back(i);
    return out;
}

MethodResult most_similar_trimmed(std::string_view content, std::string_view t) {
    std::u32string t32 = to_u32(t);
    std::size_t n = t32.size();
    if (n == 0) return SearchFailedReason::SearchContentEmpty;
    // The first and last words of the search act as anchors: a candidate must start at an
    // occurrence of the first and end with an occurrence of the last. The text must already be
    // trimmed, because outer white space would leave an anchor empty and so without occurrences.
    // For a single word both anchors are the whole text.
    std::size_t fw = 0;
    while (fw < n && !is_unicode_space(t32[fw])) ++fw;
    std::size_t lw = n;
    while (lw > 0 && !is_unicode_space(t32[lw - 1])) --lw;
    std::u32string_view first = std::u32string_view(t32).substr(0, fw);
    std::u32string_view last = std::u32string_view(t32).substr(lw);
    std::size_t content_chars = char_count(content);
    if (n > content_chars) return SearchFailedReason::SearchContentLongerThanCodeContent;
    if (sat_mul(content_chars, n) > search_max_ops) return SearchFailedReason::ExceedMaxOpsLimit;
    Chars k = decode(content);
    std::u32string_view kv(k.cp);
    std::size_t lo = floor_09(n), hi = ceil_11(n);
    auto starts = occurrences(kv, first);
    auto ends = occurrences(kv, last);
    // Every pair of anchors may need an edit distance of about n * n steps. With n = 100, 20
    // starts and 30 ends the estimate is 6,000,000.
    if (sat_mul(sat_mul(sat_mul(n, n), starts.size()), ends.size()) > search_max_ops)
        return SearchFailedReason::ExceedMaxOpsLimit;
    // Starting from the minimum makes the one comparison below serve as both threshold and
    // maximum.
    double best = search_min_similarity;
    std::optional<std::pair<std::size_t, std::size_t>> chosen;
    // The views point into k.cp, which must not change while the set is in use.
    std::unordered_set<std::u32string_view> seen;
    for (std::size_t p : starts) {
        for (std::size_t j : ends) {
            std::size_t e = j + last.size();
            // The test p > j comes first because the sizes are unsigned: it ensures that e - p
            // cannot wrap. p == j is allowed, since a single word is both anchors.
            if (p > j || e > kv.size() || e - p < lo || e - p > hi) continue;
            std::u32string_view candidate = kv.substr(p, e - p);
            if (seen.contains(candidate)) continue;
            double score = similarity_u32(candidate, t32);
            // With >= a later candidate of equal score replaces the earlier one. Repeats of the
            // same text are skipped above, so for these the first position stands.
            if (score >= best) {
                chosen.emplace(p, e);
                best = score;
            }
            seen.insert(candidate);
        }
    }
    if (!chosen) return SearchFailedReason::NoMatchFound;
    return byte_slice(k, chosen->first, chosen->second);
}

}  // namespace

std::variant<TextSlice, SearchFailedReason> find_most_similar_match(std::string_view content, std::string_view search) {
    if (search.empty()) return SearchFailedReason::SearchContentEmpty;
    std::uint64_t bs = search.size(), bc = content.size();
    // The number of starts grows with the content, the number of lengths with the search (about a
    // fifth of it), and each edit distance with its square; this gives the cube and the division
    // by 5. Byte sizes are used, so the check comes before any decoding.
    if (sat_mul(sat_mul(sat_mul(bs, bs), bs), bc) / 5 > search_max_ops) return SearchFailedReason::ExceedMaxOpsLimit;
    std::u32string s = to_u32(search);
    std::size_t n = s.size();
    Chars k = decode(content);
    if (n > k.cp.size()) return SearchFailedReason::SearchContentLongerThanCodeContent;
    std::size_t lo = floor_09(n), hi = ceil_11(n);
    std::u32string_view kv(k.cp);
    double best = search_min_similarity;
    std::optional<std::pair<std::size_t, std::size_t>> chosen;
    std::unordered_set<std::u32string_view> seen;
    // The last start that leaves room for the shortest candidate. With 10 characters and lo = 4 it
    // is 6.
    std::size_t last_start = kv.size() > lo ? kv.size() - lo : 0;
    for (std::size_t start = 0; start <= last_start; ++start) {
        for (std::size_t length = lo; length <= hi; ++length) {
            std::size_t end = start + length;
            // Longer candidates from this start would also run past the end, so the inner loop can
            // stop.
            if (end > kv.size()) break;
            std::u32string_view candidate = kv.substr(start, length);
            if (seen.contains(candidate)) continue;
            double score = similarity_u32(candidate, s);
            if (score >= best) {
                chosen.emplace(start, end);
                best = score;
            }
            seen.insert(candidate);
        }
    }
    if (!chosen) return SearchFailedReason::NoMatchFound;
    return byte_slice(k, chosen->first, chosen->second);
}

// Works like find_most_similar_match but moves its window by whole tokens, so a match never begins
// or ends inside a word. Cheap filters on words and characters come before the full score, and
// both an advance estimate and a running count limit the work.
std::variant<TextSlice, SearchFailedReason> find_most_similar_match_by_token(std::string_view content,
                                                                              std::string_view search) {
    if (search.empty()) return SearchFailedReason::SearchContentEmpty;
    if (search.size() > content.size()) return SearchFailedReason::SearchContentLongerThanCodeContent;
    // Tokens as byte ranges; a non-white-space token carries the id of its word.
    struct Tok {
        std::size_t start, end;
        std::uint32_t word;  // none for white space
    };
    constexpr std::uint32_t no_word = std::numeric_limits<std::uint32_t>::max();
    std::unordered_map<std::string_view, std::uint32_t> query_words;
    // Each white space character is a token of its own, and each run of other characters is one
    // token: "a  b" gives four tokens. Both texts must be cut by the same rule for the token
    // counts to be comparable.
    auto scan = [](std::string_view text, auto&& on_token) {
        std::size_t i = 0;
        while (i < text.size()) {
            std::size_t len = 1;
            char32_t c = decode_at(text, i, len);
            if (is_unicode_space(c)) {
                on_token(i, i + len, true);
                i += len;
                continue;
            }
            std::size_t start = i;
            i += len;
            while (i < text.size()) {
                char32_t d = decode_at(text, i, len);
                if (is_unicode_space(d)) break;
                i += len;
            }
            on_token(start, i, false);
        }
    };
    std::size_t k = 0;
    scan(search, [&](std::size_t s, std::size_t e, bool space) {
        ++k;
        // Ids are dense and follow first appearance; emplace leaves a repeated word with its old
        // id. "a b a" gives a = 0, b = 1 and q_count = 2.
        if (!space) query_words.emplace(search.substr(s, e - s), static_cast<std::uint32_t>(query_words.size()));
    });
    const auto q_count = static_cast<std::uint32_t>(query_words.size());
    std::unordered_map<std::string_view, std::uint32_t> other_words;
    std::vector<Tok> tc;
    tc.reserve(content.size() / 3 + 1);
    scan(content, [&](std::size_t s, std::size_t e, bool space) {
        if (space) {
            tc.push_back({s, e, no_word});
            return;
        }
        std::string_view w = content.substr(s, e - s);
        std::uint32_t id;
        if (auto it = query_words.find(w); it != query_words.end()) {
            id = it->second;
        } else {
            // Words that the search lacks get ids from q_count upwards, so id < q_count alone
            // tells whether a word is shared.
            auto [it2, _] = other_words.emplace(w, q_count + static_cast<std::uint32_t>(other_words.size()));
            id = it2->second;
        }
        tc.push_back({s, e, id});
    });
    std::size_t lo = floor_09(k), hi = ceil_11(k);
    std::uint64_t w = (tc.size() > lo ? tc.size() - lo : 0) + 1;
    // Number of lengths, times the longest length, times the number of starts. For k = 5 and 100
    // content tokens, lo is 4, hi is 6 and w is 97, so est is 3 * 6 * 97 = 1746; the next line
    // adds 1047 and compares 2793 with the limit.
    std::uint64_t est = sat_mul(sat_mul(hi - lo + 1, hi), w);
    if (sat_add(est, sat_mul(est, hi) / 10) > search_max_ops) return SearchFailedReason::ExceedMaxOpsLimit;

    std::string_view q = search;
    std::u32string q32 = to_u32(q);
    std::uint64_t spent = 0;
    double best = search_min_similarity;
    std::optional<std::pair<std::size_t, std::size_t>> chosen;  // token range
    std::unordered_set<std::string_view> seen;
    std::vector<std::uint32_t> ids;
    std::size_t last_start = tc.size() > lo ? tc.size() - lo : 0;
    for (std::size_t start = 0; start <= last_start; ++start) {
        for (std::size_t count = lo; count <= hi; ++count) {
            std::size_t end = start + count;
            if (end > tc.size()) break;
            // The advance estimate counts tokens, not their bytes, so long tokens can still
            // exhaust the budget here. The search then fails even if a candidate had already been
            // chosen.
            if (spent > search_max_ops) return SearchFailedReason::ExceedMaxOpsLimit;
            std::string_view candidate;
            // When lo is 0, start may equal tc.size(), and the test on count keeps tc[start] from
            // being read past the end.
            if (count > 0) candidate = content.substr(tc[start].start, tc[end - 1].end - tc[start].start);
            std::uint64_t m = std::max(candidate.size(), q.size());
            // Word Jaccard from the word ids of the tokens: the same sets as splitting the texts.
            ids.clear();
            for (std::size_t i = start; i < end; ++i)
                if (tc[i].word != no_word) ids.push_back(tc[i].word);
            // Sorting puts equal ids side by side so that unique can drop them; Jaccard needs
            // sets, not counts.
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            std::size_t inter = 0;
            for (auto id : ids)
                if (id < q_count) ++inter;
            // Size of the union: the distinct words of both sides less the shared ones. Candidate
            // ids {0, 1, 5} with q_count = 2 give inter = 2 and uni = 3, a Jaccard of about 0.67,
            // which is rejected below.
            std::size_t uni = ids.size() + q_count - inter;
            double jac = uni == 0 ? 1.0 : static_cast<double>(inter) / static_cast<double>(uni);
            // The tests run from cheap to costly, and the edit distance is computed only for what
            // passes them. An empty candidate always stops here, because its cosine is 0.
            if (seen.contains(candidate) || jac < 0.7 || char_frequency_cosine(candidate, q) < 0.7) {
                spent = sat_add(spent, sat_mul(2, m));
                continue;
            }
            double score = similarity_u32(to_u32(candidate), q32);
            if (score >= best) {
                chosen.emplace(start, end);
                best = score;
            }
            seen.insert(candidate);
            // A scored candidate is charged for the product of both byte sizes, the cost of the
            // edit distance, while a filtered one is charged only for a linear pass.
            spent = sat_add(spent, sat_mul(2, sat_add(sat_mul(candidate.size(), q.size()), m)));
        }
    }
    if (!chosen) return SearchFailedReason::NoMatchFound;
    std::size_t b = tc[chosen->first].start;
    // An empty range is never chosen, so second is at least 1 and the index is valid.
    std::size_t e = tc[chosen->second - 1].end;
    return TextSlice{b, e - b};
}

std::string_view search_method_name(SearchMethod m) {
    switch (m) {
        case SearchMethod::ExactMatch: return "ExactMatch";
        case SearchMethod::ExactMatchIgnoringWhitespace: return "ExactMatchIgnoringWhitespace";
        case SearchMethod::MostSimilarMatchTrimmed: return "MostSimilarMatchTrimmed";
        case SearchMethod::MostSimilarMatch: return "MostSimilarMatch";
        case SearchMethod::MostSimilarMatchByToken: return "MostSimilarMatchByToken";
    }
    // Reached only by a value outside the enumerators.
    return "ExactMatch";
}

std::string_view search_failed_reason_name(SearchFailedReason r) {
    switch (r) {
        case SearchFailedReason::NoMatchFound: return "NoMatchFound";
        case SearchFailedReason::SearchContentLongerThanCodeContent: return "SearchContentLongerThanCodeContent";
        case SearchFailedReason::SearchContentEmpty: return "SearchContentEmpty";
        case SearchFailedReason::ExceedMaxOpsLimit: return "ExceedMaxOpsLimit";
    }
    return "NoMatchFound";
}

double text_similarity(std::string_view a, std::string_view b) { return similarity_u32(to_u32(a), to_u32(b)); }
double char_frequency_cosine(std::string_view a, std::string_view b) { return cosine_u32(to_u32(a), to_u32(b)); }
double word_jaccard(std::string_view a, std::string_view b) { return jaccard_u32(to_u32(a), to_u32(b)); }

// Cuts text by the same rule as the scan in find_most_similar_match_by_token. The tokens leave no
// gaps, so joining them gives the text back, and each carries its start and end as byte offsets.
std::vector<TextToken> tokenize_text(std::string_view text) {
    std::vector<TextToken> out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t len = 1;
        char32_t c = decode_at(text, i, len);
        std::size_t start = i;
        i += len;
        if (!is_unicode_space(c)) {
            while (i < text.size()) {
                char32_t d = decode_at(text, i, len);
                if (is_unicode_space(d)) break;
                i += len;
            }
        }
        out.push_back({std::string(text.substr(start, i - start)), start, i});
    }
    return out;
}

// Returns the leading and the trailing white space as views into text. If there is nothing else in
// it, both are the whole text, so their sizes must not simply be added up.
std::pair<std::string_view, std::string_view> split_outer_whitespace(std::string_view text) {
    std::size_t lead = 0;
    while (lead < text.size()) {
        std::size_t len = 1;
        if (!is_unicode_space(decode_at(text, lead, len))) break;
        lead += len;
    }
    if (lead == text.size()) return {text, text};
    // Walk back over whole code points: find the start of each trailing one.
    std::size_t tail = text.size();
    while (tail > lead) {
        std::size_t s = tail - 1;
        while (s > lead && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80) --s;
        std::size_t len = 1;
        char32_t c = decode_at(text, s, len);
        // The bytes from s must decode to exactly one character that ends at tail; otherwise the
        // tail is malformed and is treated as content, not white space.
        if (s + len != tail || !is_unicode_space(c)) break;
        tail = s;
    }
    return {text.substr(0, lead), text.substr(tail)};
}

std::string_view trim_unicode(std::string_view text) {
    auto [lead, trail] = split_outer_whitespace(text);
    // For a text of white space alone, or an empty one, the subtraction below would wrap, so an
    // empty view at the end is returned.
    if (lead.size() == text.size()) return text.substr(text.size());
    return text.substr(lead.size(), text.size() - lead.size() - trail.size());
}

SearchOutcome search_text(std::string_view content, std::string_view search, std::string_view replace) {
    auto [ls, ts] = split_outer_whitespace(search);
    auto [lr, tr] = split_outer_whitespace(replace);
    // Equal outer white space means the edit does not touch it, so the trimmed texts can be used
    // and the content keeps its own margins. If it differs, as when only the replacement ends in a
    // newline, the margins belong to the edit and the untrimmed texts are tried first.
    bool unchanged = ls == lr && ts == tr;
    std::string_view t = trim_unicode(search);
    std::string_view r = trim_unicode(replace);
    std::vector<SearchAttempt> attempts;
    // Turns the result of one method into an outcome, or records the failure and returns nothing
    // so that the next method runs. Success moves attempts away, so the caller must return at
    // once.
    auto run = [&](SearchMethod method, MethodResult result,
                   std::string_view replacement) -> std::optional<SearchOutcome> {
        if (auto* slice = std::get_if<TextSlice>(&result))
            return SearchFound{std::string(replacement), *slice, method, std::move(attempts)};
        // The token method comes last in both branches, so it alone marks a failure as final.
        attempts.push_back({method == SearchMethod::MostSimilarMatchByToken, std::get<SearchFailedReason>(result),
                            method});
        return std::nullopt;
    };
    if (unchanged) {
        // The strict, cheaper methods go first and the broad window searches last. Each search
        // runs only when its line is reached, since a success returns.
        if (auto o = run(SearchMethod::ExactMatchIgnoringWhitespace, exact_ignoring_whitespace(content, t), r)) return *o;
        if (auto o = run(SearchMethod::MostSimilarMatchTrimmed, most_similar_trimmed(content, t), r)) return *o;
        if (auto o = run(SearchMethod::MostSimilarMatch, find_most_similar_match(content, t), r)) return *o;
        if (auto o = run(SearchMethod::MostSimilarMatchByToken, find_most_similar_match_by_token(content, t), r))
            return *o;
    } else {
        if (auto o = run(SearchMethod::MostSimilarMatch, find_most_similar_match(content, search), replace)) return *o;
        // This last try drops the outer white space of both texts, even though it differs, so it
        // applies only the inner part of the edit.
        if (auto o = run(SearchMethod::MostSimilarMatchByToken, find_most_similar_match_by_token(content, t), r))
            return *o;
    }
    return SearchNotFound{std::move(attempts)};
}

namespace {

void send_search_event(const chat::AgentContext& context, SearchMethod method, bool final_attempt,
                       std::string_view status, std::string_view reason) {
    // The cast carries the numeric value over, so the enumerators of both SearchMethod types must
    // stay in step. A missing session id is sent as an empty text.
    telemetry::end_drelm_event(telemetry::DrelmEvent(), telemetry::drelm_context_of(context),
                               telemetry::DrelmName::apply_search_replace,
                               telemetry::SearchReplaceEventParams{context.chat_session_id.value_or(""),
                                                                   static_cast<telemetry::SearchMethod>(method),
                                                                   final_attempt ? "true" : "false",
                                                                   std::string(status), std::string(reason)});
}

}  // namespace

// Returns the text as it stands in content, which may differ from search, together with its
// replacement. Failed attempts are reported even when a later method succeeds.
std::optional<std::pair<std::string, std::string>> search_text_with_fallbacks(const chat::AgentContext& context,
                                                                              std::string_view content,
                                                                              std::string_view search,
                                                                              std::string replace) {
    SearchOutcome outcome = search_text(content, search, replace);
    // The reference points into outcome, so outcome must stay alive and must not be moved from
    // while attempts is in use.
    const auto& attempts = std::visit([](const auto& o) -> const std::vector<SearchAttempt>& { return o.attempts; },
                                      outcome);
    for (const auto& a : attempts) {
        CORVO_LOG_WARN("search_attempt_failed, method: {}, reason: {}, is_final_attempt: {}",
                       search_method_name(a.method), search_failed_reason_name(a.reason), a.is_final_attempt);
        send_search_event(context, a.method, a.is_final_attempt, "failed", search_failed_reason_name(a.reason));
    }
    if (auto* found = std::get_if<SearchFound>(&outcome)) {
        std::string matched(content.substr(found->matched.offset, found->matched.length));
        CORVO_LOG_INFO("search_success, method: {}, matched: {}, replaced: {}", search_method_name(found->method),
                       json::debug_form(matched), json::debug_form(found->replacement));
        send_search_event(context, found->method, true, "success", "none");
        return std::pair{std::move(matched), found->replacement};
    }
    // Not empty here: search_text runs at least two methods before it gives up, and each failure
    // adds an entry.
    const auto& last = attempts.back();
    CORVO_LOG_ERROR("search_failed, final_reason: Some({}), final_method: Some({})",
                    search_failed_reason_name(last.reason), search_method_name(last.method));
    return std::nullopt;
}

// search_text never yields ExactMatch, so a caller that found the text literally records that
// success here. No search is done.
void report_exact_match(const chat::AgentContext& context) {
    send_search_event(context, SearchMethod::ExactMatch, true, "success", "none");
}

}  // namespace corvo::apply
