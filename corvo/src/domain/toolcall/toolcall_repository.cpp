/*
 * Works on a tool-call map handed in with each call and keeps no state between calls. Lookups
 * collect entries one id at a time, a save stores the whole entity under its own id, and an update
 * hands the map a function that edits the entry.
 */
#include "domain/toolcall/toolcall_repository.hpp"

namespace corvo::toolcall {

std::vector<ToolcallEntity> ToolcallRepositoryImpl::get_toolcalls(std::vector<std::string> ids,
                                                                  const ToolcallMap& map) {
    std::vector<ToolcallEntity> out;
    out.reserve(ids.size());
    for (const auto& id : ids)
        if (auto e = map.get(id)) out.push_back(std::move(*e));
    return out;
}

ToolcallEntity ToolcallRepositoryImpl::save_toolcall(const ToolcallEntity& entity, ToolcallMap& map) {
    map.insert(entity.id, entity);
    return entity;
}

std::optional<ToolcallEntity> ToolcallRepositoryImpl::update_toolcall(
    const std::string& id, std::vector<std::pair<std::string, std::string>> fields, ToolcallMap& map) {
    return map.update(id, [&fields](ToolcallEntity& e) {
        // Of two pairs for the same field the later one wins. Texts other than the status are
        // moved out of the vector.
        for (auto& [field, text] : fields) {
            if (field == "name") e.name = std::move(text);
            else if (field == "status") e.status = toolcall_status_from_text(text);
            else if (field == "params") e.params = std::move(text);
            else if (field == "result") e.result = std::move(text);
        }
    });
}

}  // namespace corvo::toolcall
