#pragma once
// Model settings records carried inside a CustomModel. Until the model configuration area
// exists they are kept as the JSON objects the IDE sent.

#include <boost/json/object.hpp>

namespace corvo::model {

using ModelExtraConfig = boost::json::object;
using ModelDisplayConfig = boost::json::object;
using ModelSmartSelection = boost::json::object;
using ApplicationConfig = boost::json::object;

}  // namespace corvo::model
