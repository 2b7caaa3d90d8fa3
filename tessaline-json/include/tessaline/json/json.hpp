#pragma once
// The JSON library: values, the strict reader, typed records and writers.
#include "tessaline/json/error.hpp"
#include "tessaline/json/reader.hpp"
#include "tessaline/json/record.hpp"
#include "tessaline/json/value.hpp"
#include "tessaline/json/writer.hpp"
