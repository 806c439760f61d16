// The codec of the records of model_list_by_function.hpp, compiled once here.
#include "domain/model/model_list_by_function.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::model::GetModelListByFunctionRequest);
