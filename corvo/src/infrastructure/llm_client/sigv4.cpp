/*
 * Computes the signed headers for one HTTP request from its method, URL, headers and payload, with
 * no network access or shared state. sign_v4 reduces the request to one canonical text, hashes it
 * with sha256_hex, and signs that hash under a key derived from the secret, date, region and
 * service. The small text helpers bring paths, query parts and header values to a single spelling,
 * because the receiver rebuilds the same text and one differing byte changes the signature. The
 * host is signed when the caller puts it among the request headers; url_host yields a value for
 * it.
 */
#include "infrastructure/llm_client/sigv4.hpp"

#include "corvo/base/encoding.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <utility>
#include <vector>

namespace corvo::llm_client {

namespace {

// Returns the 32 raw digest bytes, not hexadecimal text, so that one result can serve directly as
// the key of the next call in sign_v4.
std::string hmac(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &len);
    return std::string(reinterpret_cast<const char*>(out), len);
}

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// Percent-encodes every byte but the unreserved ones (and "/" when kept).
std::string uri_encode(std::string_view text, bool keep_slash) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (unreserved(c) || (keep_slash && c == '/')) out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Turns "%2F" into "/" and copies a "%" without two hexadecimal digits after it unchanged, so
// "50%" stays "50%". A "+" is not read as a space.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Collapses runs of spaces and trims the ends.
std::string trimmed_value(std::string_view value) {
    std::string out;
    bool space = false;
    for (char c : value) {
        if (c == ' ' || c == '\t') {
            // A gap is only remembered here and written before the next visible character. Leading
            // blanks are dropped because out is still empty, and trailing ones because nothing
            // follows: "  a \t b " becomes "a b".
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return base::to_hex(std::span<const unsigned char>(digest, sizeof digest));
}

std::optional<std::string> url_host(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
    std::string host(parsed->encoded_host_and_port());
    return host;
}

std::expected<http::HeaderMap, std::string> sign_v4(const SigningRequest& request, const AwsCredentials& credentials,
                                                     std::string_view region, std::string_view service,
                                                     std::chrono::system_clock::time_point now) {
    auto parsed = boost::urls::parse_uri(request.url);
    if (!parsed) return std::unexpected(std::string("the URL does not parse"));

    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&t, &utc);
    // Sixteen characters such as "20300102T030405Z" plus the terminating null. The first eight are
    // the date used in both the scope and the key derivation, so the two cannot disagree around
    // midnight.
    char stamp[17];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string amz_date(stamp);
    const std::string date = amz_date.substr(0, 8);

    // Headers to sign: the request's, then the signer's own.
    std::vector<std::pair<std::string, std::string>> signed_headers;
    if (request.headers)
        for (const auto& [name, value] : *request.headers) signed_headers.emplace_back(lower(name), trimmed_value(value));
    signed_headers.emplace_back("x-amz-date", amz_date);
    if (credentials.session_token) signed_headers.emplace_back("x-amz-security-token", *credentials.session_token);
    // Sorting comes after the signer's own headers are added, so that they take their place by
    // name. The canonical lines and the signed list are both built from this one order.
    std::stable_sort(signed_headers.begin(), signed_headers.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    // The escapes are still in place here: "/a%20b" becomes "/a%2520b" below. An empty path is
    // signed as "/".
    std::string path(parsed->encoded_path());
    if (path.empty()) path = "/";
    // The path as sent is encoded once already; each segment is encoded once more.
    std::string canonical_uri = uri_encode(path, true);

    std::vector<std::pair<std::string, std::string>> query;
    std::string_view raw_query = parsed->encoded_query();
    while (!raw_query.empty()) {
        auto amp = raw_query.find('&');
        std::string_view pair = raw_query.substr(0, amp);
        raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        // Decoding before encoding gives equivalent spellings one form: "%7e" and "~" both end as
        // "~", and a bare "/" becomes "%2F". A parameter without "=" gets an empty value, so "x"
        // is signed as "x=".
        std::string name = percent_decode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
        query.emplace_back(uri_encode(name, false), uri_encode(value, false));
    }
    // Pairs are ordered by encoded name, then by encoded value: "b=2&a=1&a=0" becomes
    // "a=0&a=1&b=2".
    std::sort(query.begin(), query.end());
    std::string canonical_query;
    for (const auto& [name, value] : query) {
        if (!canonical_query.empty()) canonical_query += '&';
        canonical_query += name + "=" + value;
    }

    std::string canonical_headers;
    std::string signed_list;
    for (const auto& [name, value] : signed_headers) {
        canonical_headers += name + ":" + value + "\n";
        if (!signed_list.empty()) signed_list += ';';
        signed_list += name;
    }

    // Each header line already ends in a newline, so the extra one after canonical_headers leaves
    // the blank line the format requires before the signed list.
    const std::string canonical_request = std::string(request.method) + "\n" + canonical_uri + "\n" +
                                          canonical_query + "\n" + canonical_headers + "\n" + signed_list + "\n" +
                                          sha256_hex(request.payload);
    const std::string scope = date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
    const std::string string_to_sign =
        "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + sha256_hex(canonical_request);

    // Each step's raw digest keys the next: date, region, service, then the fixed terminator.
    // These must be the same values, in the same order, as in scope. The secret and the
    // intermediate keys are overwritten once used, with OPENSSL_cleanse because a plain memset on
    // dying memory may be optimised away.
    std::string key = "AWS4" + credentials.secret_access_key;
    std::string k_date = hmac(key, date);
    OPENSSL_cleanse(key.data(), key.size());
    std::string k_region = hmac(k_date, region);
    std::string k_service = hmac(k_region, service);
    std::string k_signing = hmac(k_service, "aws4_request");
    const std::string signature = base::to_hex(hmac(k_signing, string_to_sign));
    for (auto* k : {&k_date, &k_region, &k_service, &k_signing}) OPENSSL_cleanse(k->data(), k->size());

    // The result holds just the added headers. The request must go out with the signed headers,
    // URL and payload unchanged, or the signature no longer matches.
    http::HeaderMap out;
    out.insert("authorization", "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" + scope +
                                    ", SignedHeaders=" + signed_list + ", Signature=" + signature);
    out.insert("x-amz-date", amz_date);
    if (credentials.session_token) out.insert("x-amz-security-token", *credentials.session_token);
    return out;
}

}  // namespace corvo::llm_client
