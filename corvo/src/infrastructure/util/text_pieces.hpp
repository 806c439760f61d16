#pragma once
// A long text kept in pieces, a row per piece: the text is cut where its own bytes say (a rolling
// hash of the last 64 bytes), so that the stretches a new version leaves alone are cut as before,
// and each piece is named by its owner and its digest. A store then writes, for a new version, only
// the pieces it has no row for.

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvo::util {

// Pieces of 1 to 16 KiB, about 5 KiB on average.
inline constexpr std::size_t min_piece = 1024;
inline constexpr std::size_t max_piece = 16 * 1024;

// Where the piece that starts at `p` ends, given `size` bytes left of the text.
std::size_t piece_length(const unsigned char* p, std::size_t size);
// The text's pieces, in order.
std::vector<std::string_view> cut_pieces(std::string_view text);

// A piece's digest: the first 128 bits of its SHA-256.
using PieceDigest = std::array<unsigned char, 16>;
// The digest as the 32 lower-case hex digits of a piece's name.
void append_digest_hex(std::string& out, const PieceDigest& digest);

// Names the pieces of one text: each piece's digest, as hex digits, through one digest context.
class PieceDigests {
public:
    PieceDigests();
    ~PieceDigests();
    PieceDigests(const PieceDigests&) = delete;
    PieceDigests& operator=(const PieceDigests&) = delete;

    void append_hex(std::string& out, std::string_view bytes);
    // The digest itself; nothing when it cannot be taken.
    std::optional<PieceDigest> digest(std::string_view bytes);

private:
    EVP_MD_CTX* ctx_;
};

// Between the owner and the digest in a piece's name.
inline constexpr char piece_separator = '\x1f';

// A piece's name: the owner (a task, a message), the separator and the piece's digest.
std::string piece_name(PieceDigests& digests, const std::string& owner, std::string_view piece);
// The bounds of the names of the owner's pieces, both outside them.
std::pair<std::string, std::string> piece_range(const std::string& owner);

// The text a list of pieces names (a digest a line, after the list's header; blank lines are
// skipped), joined from `pieces` by digest; the first digest missing there when one is.
std::expected<std::string, std::string> join_listed_pieces(
    std::string_view list, const std::unordered_map<std::string, std::string>& pieces);

}  // namespace corvo::util
