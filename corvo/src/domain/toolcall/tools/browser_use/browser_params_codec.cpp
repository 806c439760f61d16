// The codec of the records of browser_params.hpp, compiled once here.
#include "domain/toolcall/tools/browser_use/browser_params.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::BrowserNavigateParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::BrowserGoBackParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::BrowserTabsParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::BrowserSnapshotParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::BrowserTakeScreenshotParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::BrowserClickParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::BrowserHoverParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::BrowserTypeParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::BrowserSelectOptionParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::BrowserPressKeyParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::BrowserGetAttributeParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::BrowserScrollParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::BrowserConsoleMessagesParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::BrowserNetworkRequestsParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::BrowserWaitForParams);
