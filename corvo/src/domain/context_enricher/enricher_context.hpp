#pragma once
// The request context of a turn as the enricher reads and bounds it: the turn's render context and
// its member records, under short names.

#include "domain/records/context/render_context_records.hpp"

namespace corvo::context_enricher {

using context::BrowserCodeVariable;
using context::CodeCurrentEditor;
using context::CodeVariable;
using context::Context;
using context::Diagnostic;
using context::ExternalDocument;
using context::FileChangeInfo;
using context::FileRule;
using context::FilesChangesContext;
using context::FileVariable;
using context::LogMessageItem;
using context::LogMessageVariable;
using context::TerminalSelection;
using context::Variable;
using web_search::SearchReference;
using web_search::SearchReferenceData;

}  // namespace corvo::context_enricher
