#pragma once
// Compact JSON text (as `append_text` writes it) handed on a piece at a time, for a text too long
// to be held whole: what is added gathers in a buffer that goes to `flush` whenever it reaches the
// piece size, and what is left at `finish`. Pieces are never longer than the piece size.

#include <boost/json/value.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace corvo::json {

class TextPieces {
public:
    TextPieces(std::size_t piece, std::function<void(std::string_view)> flush);

    void append(std::string_view text);
    void append_quoted(std::string_view text);
    void append_value(const boost::json::value& value);
    // Hands on what the buffer still holds.
    void finish();

private:
    friend struct PieceOut;
    void add(const char* data, std::size_t size);

    std::size_t piece_;
    std::function<void(std::string_view)> flush_;
    std::string buffer_;
};

}  // namespace corvo::json
