#pragma once
// The error of the chat message service.

#include "domain/common/repository_error.hpp"

#include <string>

namespace corvo::chat_message {

struct ChatMessageServiceError {
    enum class Kind { System, NotFound, DiskFull, AlreadyStored } kind = Kind::System;
    std::string text;  // NotFound: the message id asked for; AlreadyStored: the id a new message came with

    // "system error: ", "message not found: ", "disk full: " or "message already stored: "
    // followed by the text.
    std::string display() const;
    // A full disk stays `DiskFull` with the error's message; any other failure is `System` with
    // its display text.
    static ChatMessageServiceError from(const common::RepositoryError& e);
};

}  // namespace corvo::chat_message
