#pragma once
// The one text form of a duration in log lines and error texts: the largest of s, ms, µs and ns
// that gives a value of at least 1, its fraction without trailing zeros ("3s", "1.5s", "250ms",
// "12.034µs"); zero (or less) is "0ns".

#include <chrono>
#include <string>

namespace corvo::base {

std::string duration_text(std::chrono::nanoseconds d);

}  // namespace corvo::base
