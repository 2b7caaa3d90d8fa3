#pragma once
// The one rule by which the machine side turns a value that an app wrote into
// a number. Apps store numbers as JSON numbers, as numeric texts, as booleans
// or wrapped in one-element lists; every reader of machine settings, tool
// settings, probing parameters and connection options goes through here, so
// that one value means the same number everywhere.

#include <tessaline/json/value.hpp>

namespace tessaline::machine {

// null and the empty (or blank) text give 0, booleans 0 and 1, numbers their
// value. A text is trimmed of Unicode white space, may carry one sign, may be
// "Infinity" in exactly that case, and must otherwise be a whole decimal
// literal ("1.", ".5", "1e5"); a list of one element reads as that element.
// Everything else (objects, longer lists, "inf", "0x10", "--1") is NaN.
double json_number(const json::Value& value);

// JavaScript truthiness, the rule by which a value that an app wrote is a
// flag: null, false, 0, NaN and the empty text are false; every other number,
// text, list and object is true.
bool json_truthy(const json::Value& value);

}  // namespace tessaline::machine
