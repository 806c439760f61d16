#include "domain/model/prompt_stash.hpp"

#include "infrastructure/util/payload_seal.hpp"

#include "corvo/base/encoding.hpp"
#include "corvo/base/json_text.hpp"

#include <array>
#include <charconv>
#include <functional>

namespace corvo::model {

namespace {

ModelManagerError decrypt_error(std::string detail) {
    return {ModelManagerError::Kind::DecryptError, std::move(detail)};
}

// An unsigned 64-bit decimal: an optional "+", then digits only.
std::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::unexpected("cannot parse integer from empty string");
    for (char c : text)
        if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range || end != text.data() + text.size())
        return std::unexpected("number too large to fit in target type");
    return value;
}

}  // namespace

std::optional<PromptKeyType> PromptTemplateInfo::kind() const {
    if (!metadata) return std::nullopt;
    return metadata->name;
}

std::size_t PromptStashKeyHash::operator()(const PromptStashKey& k) const {
    std::hash<std::string_view> h;
    std::size_t out = h(k.key);
    out ^= h(k.label) + 0x9e3779b97f4a7c15ULL + (out << 6) + (out >> 2);
    out ^= h(k.version) + 0x9e3779b97f4a7c15ULL + (out << 6) + (out >> 2);
    return out;
}

PromptStashKey stash_key_of(const ModelEcryptedPrompt& p) {
    return {p.prompt_key, p.prompt_label.value_or(""), p.prompt_version.value_or("")};
}

PromptStashKey stash_key_of(const ModelPromptConfig& p) {
    return {p.prompt_key, p.prompt_label.value_or(""), p.prompt_version.value_or("")};
}

std::expected<std::string, ModelManagerError> open_sealed_template(std::string_view prompt_template,
                                                                   std::string_view pin_text,
                                                                   std::string_view time_text) {
    auto sealed = base::base64_decode(prompt_template);
    if (!sealed) return std::unexpected(decrypt_error("failed to parse recipe data: Invalid symbol or padding"));
    if (pin_text.size() % 2 != 0)
        return std::unexpected(decrypt_error("failed to convert flavor info: Odd number of digits"));
    auto pin_bytes = base::from_hex(pin_text);
    if (!pin_bytes) return std::unexpected(decrypt_error("failed to convert flavor info: Invalid character"));
    if (pin_bytes->size() < 8)
        return std::unexpected(decrypt_error("failed to convert flavor info: fewer than 8 bytes"));
    auto time = parse_u64(time_text);
    if (!time) return std::unexpected(decrypt_error("failed to parse timestamp: " + time.error()));

    const std::string ingredients = "failed to process ingredients: ";
    auto key = util::payload_seal_key_setting();
    if (!key) return std::unexpected(decrypt_error(ingredients + "the payload-sealing key is not set"));
    std::array<unsigned char, 8> pin{};
    for (std::size_t i = 0; i < pin.size(); ++i) pin[i] = static_cast<unsigned char>((*pin_bytes)[i]);
    if (sealed->size() < 28) return std::unexpected(decrypt_error(ingredients + "Invalid data length"));
    auto opened = util::open_payload(*sealed, *key, pin, *time);
    if (!opened) {
        if (opened.error().kind == util::SealErrorKind::cipher_failed)
            return std::unexpected(decrypt_error(ingredients + "AES-GCM decryption failed: aead::Error"));
        return std::unexpected(decrypt_error(ingredients + opened.error().message));
    }
    if (!json::is_valid_utf8(*opened))
        return std::unexpected(decrypt_error(ingredients + "invalid utf-8 sequence"));
    return std::move(*opened);
}

std::expected<PromptStash, ModelManagerError> decode_prompt_stash(std::span<const ModelEcryptedPrompt> prompts,
                                                                  std::string_view pin_text,
                                                                  std::string_view time_text, PromptSetForm form) {
    PromptStash stash;
    stash.reserve(prompts.size());
    for (const auto& entry : prompts) {
        auto key = stash_key_of(entry);
        if (stash.contains(key)) continue;
        std::expected<PromptTemplateInfo, json::DecodeError> info;
        if (form == PromptSetForm::plain) {
            info = json::from_text<PromptTemplateInfo>(entry.prompt_template);
        } else {
            auto plaintext = open_sealed_template(entry.prompt_template, pin_text, time_text);
            if (!plaintext) return std::unexpected(std::move(plaintext.error()));
            info = json::from_text<PromptTemplateInfo>(*plaintext);
        }
        if (!info) return std::unexpected(decrypt_error("failed to parse template data: " + info.error().message));
        stash.emplace(std::move(key), std::move(*info));
    }
    return stash;
}

}  // namespace corvo::model
