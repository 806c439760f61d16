#pragma once
// Model settings records carried inside a CustomModel. Those without a record of their own yet
// are kept as the JSON objects the IDE sent.

#include "domain/model/model_catalogue_records.hpp"

#include <boost/json/object.hpp>

namespace corvo::model {

using ModelExtraConfig = boost::json::object;
using ModelSmartSelection = boost::json::object;
using ApplicationConfig = boost::json::object;

}  // namespace corvo::model
