// The codec of the records of render_context_records.hpp, compiled once here (part 2).
#include "domain/records/context/render_context_records.hpp"

// Gives the JSON codec of the last seven records that the header declares extern, Diagnostic to
// Context, its one definition.
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::Diagnostic);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::ResolvedSlashCommandDTO);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::FilesChangesSummary);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::FileChangeInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::FilesChangesContext);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::Multimedia);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::Context);

// The struct only declares these members, so each use of them links against this definition.
CORVO_RECORD_MEMBERS_DEFAULTED(corvo::context::Context, Context);
