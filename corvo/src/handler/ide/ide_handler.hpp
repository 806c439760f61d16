#pragma once
// The "ide" service: the connection quality to the back end, the functions a selection touches and
// the class-like declarations of a document, the app privacy mode handed to the code graph, and
// the sync of the builtin skills.

#include "domain/records/context/editor_records.hpp"
#include "domain/records/prompt/expand_range.hpp"
#include "handler/service_handler.hpp"
#include "infrastructure/adapter/ide_command/command_records.hpp"

#include "corvo/base/json_codec.hpp"

#include <string>

namespace corvo::handler {

// The request of "get_function_ranges" and "get_class_ranges"; an empty `uri` means no document.
struct GetFunctionRangesRequest {
    std::string language_id;
    std::string uri;
    context::Selection selection;
    std::string text;
    std::string scheme;
};
CORVO_JSON_RECORD(GetFunctionRangesRequest, (), (language_id, uri, selection, text, scheme))
using GetClassRangesRequest = GetFunctionRangesRequest;

// A class-like declaration has the fields of a function's range.
using IClassesRange = prompt::IFunctionsRange;

struct SetAppPrivacyPolicyRequest {
    ide_command::AppPrivacyMode mode = ide_command::AppPrivacyMode::unknown;
};
CORVO_JSON_RECORD(SetAppPrivacyPolicyRequest, (), (mode))

// The outermost of nested or overlapping functions, sorted by start; a function that starts where
// the one kept before it ends is dropped too.
std::vector<prompt::IFunctionsRange> outermost_functions(std::vector<prompt::IFunctionsRange> functions);

std::vector<prompt::IFunctionsRange> function_ranges(const GetFunctionRangesRequest& request);
std::vector<IClassesRange> class_ranges(const GetClassRangesRequest& request);

class IDEHandlerImpl final : public IDEHandler {
public:
    boost::asio::awaitable<void> handle(Request request, std::shared_ptr<BaseHandler> base,
                                        std::shared_ptr<const chat::AgentContext> context,
                                        base::CancellationToken disconnect) override;
};

}  // namespace corvo::handler

CORVO_JSON_RECORD_EXTERN(corvo::handler::GetFunctionRangesRequest);
CORVO_JSON_RECORD_EXTERN(corvo::handler::SetAppPrivacyPolicyRequest);
