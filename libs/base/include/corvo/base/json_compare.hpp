#pragma once
// Comparisons of JSON values that copy nothing (Boost 1.81's object comparison copies every member
// it compares, and all that member holds).

#include <boost/json/value.hpp>

namespace corvo::json {

// Equal as boost::json's == tells: members in any order, numbers by value across their kinds.
bool equal_values(const boost::json::value& a, const boost::json::value& b);
// The same kinds, members in the same order, equal scalars: the two are written as the same text.
bool same_text_form(const boost::json::value& a, const boost::json::value& b);

}  // namespace corvo::json
