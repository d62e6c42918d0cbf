// Request params from JSON text, and values back to their text, for tests.
#pragma once

#include <stdexcept>
#include <string>

#include "json/parser.h"
#include "json/value.h"
#include "json/writer.h"

namespace mds::testing {

inline json::Value params_of(const std::string& text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error("bad test params: " + text);
  return *v;
}

inline std::string text_of(const json::Value& v) { return json::to_string(v); }

}  // namespace mds::testing
