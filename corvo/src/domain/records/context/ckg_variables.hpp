#pragma once
// Conversion of the code knowledge graph's retrieval results into prompt variables.

#include "domain/records/context/prompt_variable_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::context {

namespace ckg_detail {

inline std::string text_of(const auto& s) { return std::string(s); }

template <class Out, class Chunk>
Out chunk(const Chunk& c) {
    Out out;
    out.file_path = text_of(c.file_path);
    out.start_line = static_cast<std::int32_t>(c.start_line);
    out.end_line = static_cast<std::int32_t>(c.end_line);
    out.content = text_of(c.content);
    out.provider = text_of(c.provider);
    return out;
}

template <class Method>
MethodInfo method_info(const Method& m) {
    return {text_of(m.file_path), text_of(m.name),   text_of(m.comment),
            static_cast<std::int32_t>(m.start_line), static_cast<std::int32_t>(m.end_line),
            text_of(m.content), text_of(m.signature)};
}

template <class List>
std::vector<MethodInfo> method_infos(const List& list) {
    std::vector<MethodInfo> out;
    out.reserve(list.size());
    for (const auto& m : list) out.push_back(method_info(m));
    return out;
}

}  // namespace ckg_detail

// One retrieval result: the first member present, in the order code_chunk, embedding_chunk, text,
// folder, file, file_top_level, class, class_top_level, method; nothing when the message carries
// none. `Message` has the graph's optional members under the same names (class as `class_`).
template <class Message>
std::optional<Variable> variable_from_ckg(const Message& message) {
    using namespace ckg_detail;
    Variable v;
    if (message.code_chunk) v.code_chunk = chunk<CodeVariable>(*message.code_chunk);
    else if (message.embedding_chunk) v.embedding_chunk = chunk<EmbeddingVariable>(*message.embedding_chunk);
    else if (message.text) v.text = chunk<TextVariable>(*message.text);
    else if (message.folder) {
        FolderVariable f;
        f.folder_tree = text_of(message.folder->folder_tree);
        f.file_path = text_of(message.folder->file_path);
        f.provider = text_of(message.folder->provider);
        for (const auto& u : message.folder->useful_files)
            f.useful_files.push_back({text_of(u.file_path), text_of(u.content)});
        v.folder = std::move(f);
    } else if (message.file) {
        FileVariable f;
        f.file_path = text_of(message.file->file_path);
        f.content = text_of(message.file->content);
        f.comment = text_of(message.file->comment);
        f.provider = text_of(message.file->provider);
        v.file = std::move(f);
    } else if (message.file_top_level) v.file_top_level = chunk<FileTopLevelVariable>(*message.file_top_level);
    else if (message.class_) {
        const auto& c = *message.class_;
        ClassVariable out;
        out.file_path = text_of(c.file_path);
        out.name = text_of(c.name);
        out.comment = text_of(c.comment);
        out.start_line = static_cast<std::int32_t>(c.start_line);
        out.end_line = static_cast<std::int32_t>(c.end_line);
        out.content = text_of(c.content);
        for (const auto& m : c.members) out.members.push_back({text_of(m)});
        out.methods = method_infos(c.methods);
        out.test_functions = method_infos(c.test_functions);
        out.provider = text_of(c.provider);
        v.class_ = std::move(out);
    } else if (message.class_top_level) v.class_top_level = chunk<ClassTopLevelVariable>(*message.class_top_level);
    else if (message.method) {
        const auto& m = *message.method;
        MethodVariable out;
        out.file_path = text_of(m.file_path);
        out.name = text_of(m.name);
        out.signature = text_of(m.signature);
        out.comment = text_of(m.comment);
        out.start_line = static_cast<std::int32_t>(m.start_line);
        out.end_line = static_cast<std::int32_t>(m.end_line);
        out.content = text_of(m.content);
        out.callers = method_infos(m.callers);
        out.callees = method_infos(m.callees);
        out.test_functions = method_infos(m.test_functions);
        out.provider = text_of(m.provider);
        v.method = std::move(out);
    } else return std::nullopt;
    return v;
}

// The converted results in order, the messages without a member left out.
template <class Message>
std::vector<Variable> variables_from_ckg(const std::vector<Message>& messages) {
    std::vector<Variable> out;
    for (const auto& m : messages)
        if (auto v = variable_from_ckg(m)) out.push_back(std::move(*v));
    return out;
}

}  // namespace corvo::context
