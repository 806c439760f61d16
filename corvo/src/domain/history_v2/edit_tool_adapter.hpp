#pragma once
// History recorded with the patch-applying edit tool, rewritten for a model whose tool set has no
// such tool: its calls become calls of the edit tool the model knows.

#include "domain/stores/history_v2/history_v2_entity.hpp"

#include <boost/asio/awaitable.hpp>

#include <vector>

namespace corvo::history_v2 {

// `apply_patch_enabled` is the run's switch: when on, nothing changes. Otherwise the "apply_patch"
// calls of records whose content source is "apply_patch" become "update_file" (with
// `use_update_file`) or "edit_file_update_fc" calls with the arguments "{}".
boost::asio::awaitable<void> replace_edit_tools_by_apply_patch(bool apply_patch_enabled,
                                                               std::vector<HistoryV2Entity>& records,
                                                               bool use_update_file);

}  // namespace corvo::history_v2
