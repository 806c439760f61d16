/*
 * Cuts text into pieces at places its bytes decide, names the pieces by digest, and joins them
 * again from a list. cut_pieces calls piece_length from the end of one piece to the next, and
 * piece_name adds the digest from PieceDigests to the owner. A PieceDigests object reuses one
 * OpenSSL context, so two threads must not use the same object at once. The hash table and the cut
 * rule must stay fixed, or unchanged text would be cut differently and get new names.
 */
#include "infrastructure/util/text_pieces.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace corvo::util {

namespace {

const std::array<std::uint64_t, 256>& piece_gear() {
    // Filled by a fixed recurrence that starts from zero, so every process gets the same table.
    static const std::array<std::uint64_t, 256> table = [] {
        std::array<std::uint64_t, 256> t{};
        std::uint64_t x = 0;
        for (auto& v : t) {
            std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            v = z ^ (z >> 31);
        }
        return t;
    }();
    return table;
}

// The SHA-256 implementation, looked up once.
const EVP_MD* piece_digest_md() {
    // Fetching the algorithm once spares OpenSSL a lookup at each digest. The pointer is kept for
    // the life of the process and never freed.
    static const EVP_MD* md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched ? fetched : EVP_sha256();
    }();
    return md;
}

}  // namespace

// The rolling hash of a byte holds only the last 64 bytes (older ones are shifted out), so it
// starts 64 bytes before the first place a piece may end.
std::size_t piece_length(const unsigned char* p, std::size_t size) {
    // A piece ends where the top 12 bits of the hash are all zero, about once in 4,096 bytes; with
    // the 1,024-byte minimum this gives the average of about 5 KiB.
    constexpr std::uint64_t cut_bits = std::uint64_t{0xFFF} << 52;
    static_assert(min_piece > 64);
    const std::size_t end = std::min(size, max_piece);
    // A rest of at most the minimum is one piece, whatever its hash.
    if (end <= min_piece) return end;
    const auto& g = piece_gear();
    std::uint64_t h = 0;
    // The warm-up takes 63 bytes, at 960 to 1022. The first tested hash adds byte 1023, so it
    // covers 64 bytes and can end a piece of exactly 1,024.
    std::size_t i = min_piece - 64;
    for (; i < min_piece - 1; ++i) h = (h << 1) + g[p[i]];
    // Four bytes a round: the hash after each of them is tested.
    for (; i + 4 <= end; i += 4) {
        const std::uint64_t h1 = (h << 1) + g[p[i]];
        const std::uint64_t h2 = (h1 << 1) + g[p[i + 1]];
        const std::uint64_t h3 = (h2 << 1) + g[p[i + 2]];
        h = (h3 << 1) + g[p[i + 3]];
        // Tested in byte order, so the earliest cut wins, just as in the single-byte loop below.
        if ((h1 & cut_bits) == 0) return i + 1;
        if ((h2 & cut_bits) == 0) return i + 2;
        if ((h3 & cut_bits) == 0) return i + 3;
        if ((h & cut_bits) == 0) return i + 4;
    }
    // Up to three bytes remain after the rounds of four. One remains even at full length, as
    // 16,384 - 1,023 is 15,361.
    for (; i < end; ++i) {
        h = (h << 1) + g[p[i]];
        if ((h & cut_bits) == 0) return i + 1;
    }
    return end;
}

std::vector<std::string_view> cut_pieces(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        // The length is at least 1 while text remains, so the loop ends. The pieces are views,
        // valid only as long as the text's own bytes.
        const std::size_t length = piece_length(bytes + start, text.size() - start);
        out.push_back(text.substr(start, length));
        start += length;
    }
    return out;
}

PieceDigests::PieceDigests() : ctx_(EVP_MD_CTX_new()) {}

PieceDigests::~PieceDigests() { EVP_MD_CTX_free(ctx_); }

void append_digest_hex(std::string& out, const PieceDigest& digest) {
    static constexpr char hex[] = "0123456789abcdef";
    const std::size_t at = out.size();
    out.resize(at + 2 * digest.size());
    for (std::size_t i = 0; i < digest.size(); ++i) {
        out[at + 2 * i] = hex[digest[i] >> 4];
        out[at + 2 * i + 1] = hex[digest[i] & 15];
    }
}

void PieceDigests::append_hex(std::string& out, std::string_view bytes) {
    if (auto d = digest(bytes)) append_digest_hex(out, *d);
}

std::optional<PieceDigest> PieceDigests::digest(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Initialising again resets the context for each piece. A context that could not be allocated
    // in the constructor is noticed here, not there.
    if (!ctx_ || !EVP_DigestInit_ex2(ctx_, piece_digest_md(), nullptr) || !EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) ||
        !EVP_DigestFinal_ex(ctx_, digest, &length) || length < 16)
        return std::nullopt;
    PieceDigest out;
    // SHA-256 writes 32 bytes into the buffer; only the first 16 are kept.
    std::memcpy(out.data(), digest, out.size());
    return out;
}

std::string piece_name(PieceDigests& digests, const std::string& owner, std::string_view piece) {
    std::string name = owner + piece_separator;
    digests.append_hex(name, piece);
    return name;
}

std::pair<std::string, std::string> piece_range(const std::string& owner) {
    // The upper bound ends in a space, the byte after the separator. In byte order the names of
    // owner "t1" lie between the two bounds, while those of "t10" sort after both.
    return {owner + piece_separator, owner + static_cast<char>(piece_separator + 1)};
}

std::expected<std::string, std::string> join_listed_pieces(
    std::string_view list, const std::unordered_map<std::string, std::string>& pieces) {
    // The listed pieces in order, found once; the text is then joined in one block of its length.
    std::vector<const std::string*> listed;
    std::size_t size = 0;
    std::string key;
    while (!list.empty()) {
        const auto end = list.find('\n');
        key.assign(list.substr(0, end));
        // The last line may lack its newline; the whole rest is then the key and the list becomes
        // empty.
        list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
        if (key.empty()) continue;
        auto found = pieces.find(key);
        // Stops before any text is joined. A header line would be looked up like a digest, so the
        // list must start after it.
        if (found == pieces.end()) return std::unexpected(std::move(key));
        // Pointers avoid copying the pieces and stay valid because the map is not changed here. A
        // digest listed twice is joined twice.
        listed.push_back(&found->second);
        size += found->second.size();
    }
    std::string out;
    out.reserve(size);
    for (const std::string* piece : listed) out += *piece;
    return out;
}

}  // namespace corvo::util
