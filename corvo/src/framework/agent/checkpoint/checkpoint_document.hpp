#pragma once
// The stored JSON form of a checkpoint: the document a database row keeps, with the agent type's
// own state and run configuration written and read by codecs the agent type supplies.

#include "framework/agent/checkpoint/checkpoint.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/json_record_text.hpp"
#include "corvo/base/json_text_spans.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace corvo::framework::agent::checkpoint {

// Writes and reads one type-erased value as the record its agent type stores; `write_text`, when
// given, writes the compact text of `write`'s value straight away, and `write_spans` the same text
// as plain stretches and spans (json::SpannedText).
struct DynCodec {
    std::function<std::expected<boost::json::value, std::string>(const DynData&)> write;
    std::function<json::Result<DynData>(const boost::json::value&, json::DecodeContext&)> read;
    std::function<std::expected<std::string, std::string>(const DynData&)> write_text = nullptr;
    std::function<std::expected<void, std::string>(const DynData&, json::SpannedText&)> write_spans = nullptr;
};

template <class T>
DynCodec dyn_codec() {
    return DynCodec{
        [](const DynData& data) { return serialize_dyn<T>(data); },
        [](const boost::json::value& v, json::DecodeContext& ctx) -> json::Result<DynData> {
            auto value = json::decode<T>(v, ctx);
            if (!value) return std::unexpected(std::move(value.error()));
            return DynData::of(std::move(*value));
        },
        [](const DynData& data) -> std::expected<std::string, std::string> {
            const T* value = data.get<T>();
            if (!value) return std::unexpected(std::string(dyn_type_mismatch));
            return json::encoded_text(*value);
        },
        [](const DynData& data, json::SpannedText& out) -> std::expected<void, std::string> {
            const T* value = data.get<T>();
            if (!value) return std::unexpected(std::string(dyn_type_mismatch));
            json::append_spanned(out, *value);
            return {};
        }};
}

struct DocumentCodec {
    DynCodec state;   // the run state's own `state`
    DynCodec config;  // the run configuration
};

inline constexpr std::string_view lock_poison_text = "lock poison error while serializing";

// Compact JSON text of the checkpoint; fails when a value is not of the codec's type.
std::expected<std::string, std::string> write_document(const CheckPoint& checkpoint, const DocumentCodec& codec);

// Where the same text goes a piece at a time, for a row written in pieces: `begin` gets the text's
// length once the whole checkpoint is known to be writable (nothing is handed on otherwise), then
// `write` gets the text in order, in pieces of at most `piece` bytes. A failure of either ends the
// writing with its text. Without `begin` the text is not measured first: it is written in one pass,
// and a value that cannot be written may fail it after some of the text was handed on. With
// `span` (and without `begin`), the state's spans (`DynCodec::write_spans`) and the long values the
// messages share (base::SharedValue) go to it in their place in the text, between the pieces
// before and after them, instead of their text to `write`.
struct DocumentPieces {
    std::size_t piece = 1024 * 1024;
    std::function<std::expected<void, std::string>(std::size_t size)> begin;
    std::function<std::expected<void, std::string>(std::string_view piece)> write;
    std::function<std::expected<void, std::string>(json::TextSpan span)> span = nullptr;
};
std::expected<void, std::string> write_document(const CheckPoint& checkpoint, const DocumentCodec& codec,
                                               const DocumentPieces& out);
// One JSON value with nothing but white space after it; the failure is the reader's message.
std::expected<CheckPoint, std::string> read_document(std::string_view text, const DocumentCodec& codec);

}  // namespace corvo::framework::agent::checkpoint
