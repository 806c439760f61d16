#pragma once
// What the plan prompt render service reads a turn's inputs from in the running library: the
// tool-call service (tool texts and wire names), the project memento, the background commands
// still running, the project's rule service and the IDE's dynamic configuration.

#include "domain/plan/prompt_render/system_prompt.hpp"

#include <memory>

namespace corvo::toolcall {
class ToolcallService;
}
namespace corvo::memory {
class ShallowMementoService;
class MemoryServiceImpl;
}
namespace corvo::rules {
class RuleServiceRegistry;
}

namespace corvo::plan::prompt_render {

// A missing service leaves its sources empty. The rules are the project's always-applied rules and
// the user's own, from the project's rule service (loaded first when it never was).
SystemPromptSources render_sources(std::shared_ptr<toolcall::ToolcallService> toolcalls,
                                   std::shared_ptr<memory::ShallowMementoService> memento,
                                   std::shared_ptr<memory::MemoryServiceImpl> commands = nullptr,
                                   std::shared_ptr<rules::RuleServiceRegistry> rules = nullptr);

}  // namespace corvo::plan::prompt_render
