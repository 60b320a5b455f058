#pragma once

#include <cstdlib>

#include "json/json.h"

// Touches every accessor on every node so a broken tree shows up under ASan.
inline size_t walkJson(const mervo::json::JsonValue& v, int depth = 0) {
  using mervo::json::JsonValue;
  if (depth > mervo::json::kMaxDepth) std::abort();  // the parser let too deep a tree through
  size_t n = 1;
  (void)v.get_bool(false);
  (void)v.as_int(0);
  (void)v.as_uint64(0);
  (void)v.as_double(0);
  (void)v.get_string().size();
  (void)v["key"];
  (void)v[size_t{0}];
  (void)v.value<std::string>("k", "d");
  (void)v.value<int64_t>("k", 1);
  for (const auto& e : v.get_array()) n += walkJson(e, depth + 1);
  for (const auto& [k, e] : v) {
    if (!v.contains(k)) std::abort();
    n += walkJson(e, depth + 1);
  }
  if (v.type() == JsonValue::Type::Array && v.size() != v.get_array().size()) std::abort();
  return n;
}
