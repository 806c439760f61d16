// The codec of the records of browser_params.hpp, compiled once here.
#include "domain/toolcall/tools/browser_use/browser_params.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::BrowserNavigateParams);
