// The codec of the records of docset_project_records.hpp, compiled once here.
#include "domain/docset/docset_project_records.hpp"

// Keep this list in step with the extern lines that close the header: a record added there needs
// its line here, and that includes DocsetProjectIdentifier, which is described for logging only.
CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::DocsetVirtualProjectInitRequestParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::DocsetLocalFilesCreateRequestParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::DocsetProjectIdentifier);
CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::DocsetGetIndexStatusRequestParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::DocsetCancelIndexRequestParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::DocsetDeleteRequestParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::BlockedFileInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::DocsetLocalFilesCreateResponse);
