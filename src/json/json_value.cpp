/*
 * Defines the shared empty constants and JsonValue's accessors, none of which throws. Each
 * accessor probes the variant with std::get_if. It answers from the held value, or else with the
 * caller's default or a reference to one of the static empties. The numeric accessors convert
 * between Int and Double, clamping doubles before any cast.
 */
#include "json/json.h"

#include "core/util/per_thread.h"
#include "core/util/utf8.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <fstream>
#include <iterator>
#include <limits>
#include <locale.h>
#include <sstream>
#include <stdexcept>

namespace mervo::json {

// These constants back the references that accessors return for missing or mismatched values, so
// those references stay valid for the program's life.
const JsonValue JsonValue::kNull{};
const std::string JsonValue::kEmptyString{};
const JsonValue::Array JsonValue::kEmptyArray{};
const JsonValue::Object JsonValue::kEmptyObject{};

// ---- accessors -------------------------------------------------------------

bool JsonValue::get_bool(bool def) const {
  const auto* b = std::get_if<bool>(&v_);
  return b ? *b : def;
}

const std::string& JsonValue::get_string() const {
  const auto* s = std::get_if<std::string>(&v_);
  return s ? *s : kEmptyString;
}

const JsonValue::Array& JsonValue::get_array() const {
  const auto* a = std::get_if<Array>(&v_);
  return a ? *a : kEmptyArray;
}

namespace {

// Casting an out-of-range double is undefined: clamp first. 2^63 is exact as a
// double, so ">=" catches everything that does not fit.
int64_t doubleToInt64(double d) {
  if (std::isnan(d)) return 0;
  // For example, 1e19 clamps to INT64_MAX and -1e19 to INT64_MIN; -2^63 itself is exact, so
  // clamping it gives the same result as the cast.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  // The cast truncates toward zero: -2.7 gives -2.
  return static_cast<int64_t>(d);
}

uint64_t doubleToUint64(double d) {
  // Every non-positive double, -0.5 included, gives 0.
  if (std::isnan(d) || d <= 0.0) return 0;
  // 2^64 is exact as a double, so the test catches every value too large for uint64_t.
  if (d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(d);
}

}  // namespace

int64_t JsonValue::as_int(int64_t def) const {
  if (const auto* i = std::get_if<int64_t>(&v_)) return *i;
  if (const auto* d = std::get_if<double>(&v_)) return doubleToInt64(*d);
  return def;
}

double JsonValue::as_double(double def) const {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  // Integers above 2^53 in magnitude may round to the nearest representable double.
  if (const auto* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  return def;
}

uint64_t JsonValue::as_uint64(uint64_t def) const {
  if (const auto* i = std::get_if<int64_t>(&v_)) return static_cast<uint64_t>(*i);
  if (const auto* d = std::get_if<double>(&v_)) return doubleToUint64(*d);
  return def;
}

bool JsonValue::contains(const std::string& key) const {
  const auto* o = std::get_if<Object>(&v_);
  return o && o->find(key) != o->end();
}

const JsonValue& JsonValue::operator[](const std::string& key) const {
  const auto* o = std::get_if<Object>(&v_);
  // Returning kNull by reference lets lookups chain through non-objects.
  if (!o) return kNull;
  auto it = o->find(key);
  return it == o->end() ? kNull : it->second;
}

const JsonValue& JsonValue::operator[](size_t index) const {
  const auto* a = std::get_if<Array>(&v_);
  return (a && index < a->size()) ? (*a)[index] : kNull;
}

size_t JsonValue::size() const {
  if (const auto* a = std::get_if<Array>(&v_)) return a->size();
  if (const auto* o = std::get_if<Object>(&v_)) return o->size();
  return 0;
}

JsonValue::Object::const_iterator JsonValue::begin() const {
  const auto* o = std::get_if<Object>(&v_);
  // For a non-object, begin and end both come from the same empty map, so a loop over them runs
  // zero times.
  return o ? o->begin() : kEmptyObject.begin();
}

JsonValue::Object::const_iterator JsonValue::end() const {
  const auto* o = std::get_if<Object>(&v_);
  return o ? o->end() : kEmptyObject.end();
}

}  // namespace mervo::json
