#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace mervo::json {

// A parsed JSON value. Readers use the accessors, which never throw: a value of
// the wrong kind answers with the default or a shared empty constant, so chains
// like v["a"]["b"][0].get_string() need no checks in between.
class JsonValue {
 public:
  struct Null {
    bool operator==(const Null&) const = default;
  };
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue>;

  // Values equal the variant index.
  enum class Type { Null = 0, Bool = 1, Int = 2, Double = 3, String = 4, Array = 5, Object = 6 };

  static const JsonValue kNull;
  static const std::string kEmptyString;
  static const Array kEmptyArray;
  static const Object kEmptyObject;

  JsonValue() = default;
  explicit JsonValue(Null) {}
  explicit JsonValue(bool b) : v_(b) {}
  explicit JsonValue(int64_t i) : v_(i) {}
  explicit JsonValue(double d) : v_(d) {}
  explicit JsonValue(std::string s) : v_(std::move(s)) {}
  explicit JsonValue(Array a) : v_(std::move(a)) {}
  explicit JsonValue(Object o) : v_(std::move(o)) {}

  Type type() const { return static_cast<Type>(v_.index()); }

  bool get_bool(bool def = false) const;
  const std::string& get_string() const;
  const Array& get_array() const;
  // Doubles are truncated toward zero; values outside the target range saturate
  // (NaN gives 0, a negative double gives 0 for as_uint64).
  int64_t as_int(int64_t def = 0) const;
  double as_double(double def = 0.0) const;
  // An Int's bits read as unsigned: -1 gives 2^64-1.
  uint64_t as_uint64(uint64_t def = 0) const;

  bool contains(const std::string& key) const;
  const JsonValue& operator[](const std::string& key) const;
  const JsonValue& at(const std::string& key) const { return (*this)[key]; }
  const JsonValue& operator[](size_t index) const;

  // Elements of an Array, members of an Object, else 0 (a String too).
  size_t size() const;
  bool empty() const { return size() == 0; }

  // An Object's members in key order; an empty range for every other kind.
  Object::const_iterator begin() const;
  Object::const_iterator end() const;

  // Member lookup with a default. Only std::string (no conversion of numbers)
  // and int64_t (through as_int) are provided.
  template <typename T>
  T value(const std::string& key, const T& def) const {
    static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, int64_t>,
                  "JsonValue::value supports std::string and int64_t");
    const auto* obj = std::get_if<Object>(&v_);
    if (!obj) return def;
    auto it = obj->find(key);
    if (it == obj->end()) return def;
    if constexpr (std::is_same_v<T, std::string>) {
      const auto* s = std::get_if<std::string>(&it->second.v_);
      return s ? *s : def;
    } else {
      return it->second.as_int(def);
    }
  }

 private:
  std::variant<Null, bool, int64_t, double, std::string, Array, Object> v_;
};

// The text escaped for use between JSON quotes (no quotes added). Tab, newline
// and CR get their short forms, '"' and '\\' a backslash, other bytes below 0x20
// \u00xx in lower case. Well-formed UTF-8 passes unchanged, byte for byte; each
// byte that is not part of a well-formed sequence is written as \u00xx too (its
// Latin-1 reading), so every line is valid UTF-8 whatever the input bytes.
std::string escape(const std::string& text);

// The first value of the text; Null for blank text or any error. Text after the
// value is ignored. Nesting deeper than kMaxDepth arrays/objects gives Null.
JsonValue parseJson(const std::string& text);

// parseJson of the whole file; Null for an empty path or an unreadable file.
JsonValue loadFile(const std::string& path);

// One object per line whose first byte is '{' and that parses; other lines are
// skipped. Empty for an empty path or an unreadable file.
std::vector<JsonValue> loadJsonLines(const std::string& path);

inline constexpr int kMaxDepth = 512;

}  // namespace mervo::json
