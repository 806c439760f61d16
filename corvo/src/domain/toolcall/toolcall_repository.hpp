#pragma once
// The tool calls of a running turn, kept in the caller's tool-call map: the repository owns no
// storage of its own.

#include "domain/toolcall/toolcall_map.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvo::toolcall {

class ToolcallRepository {
public:
    virtual ~ToolcallRepository() = default;
    // Copies in the order of the ids; ids without an entry are skipped, repeated ids repeat.
    virtual std::vector<ToolcallEntity> get_toolcalls(std::vector<std::string> ids, const ToolcallMap& map) = 0;
    // Replaces any entry with the same id.
    virtual ToolcallEntity save_toolcall(const ToolcallEntity& entity, ToolcallMap& map) = 0;
    // Applies ("name" | "status" | "params" | "result", text) pairs in order, others ignored; nothing
    // when the id has no entry.
    virtual std::optional<ToolcallEntity> update_toolcall(const std::string& id,
                                                          std::vector<std::pair<std::string, std::string>> fields,
                                                          ToolcallMap& map) = 0;
};

class ToolcallRepositoryImpl final : public ToolcallRepository {
public:
    std::vector<ToolcallEntity> get_toolcalls(std::vector<std::string> ids, const ToolcallMap& map) override;
    ToolcallEntity save_toolcall(const ToolcallEntity& entity, ToolcallMap& map) override;
    std::optional<ToolcallEntity> update_toolcall(const std::string& id,
                                                  std::vector<std::pair<std::string, std::string>> fields,
                                                  ToolcallMap& map) override;
};

}  // namespace corvo::toolcall
