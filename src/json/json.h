#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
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

class FlatDocument;

// A value of a FlatDocument: a small handle (document, node) with the accessors
// of JsonValue, which answer exactly as JsonValue's would for the same text.
// Strings are views into the parsed text. A missing member or element is the
// Null value, so look-ups chain as with JsonValue.
class FlatValue {
 public:
  using Type = JsonValue::Type;
  class Elements;

  FlatValue() = default;

  Type type() const;
  bool get_bool(bool def = false) const;
  std::string_view get_string() const;
  Elements get_array() const;
  int64_t as_int(int64_t def = 0) const;
  double as_double(double def = 0.0) const;
  uint64_t as_uint64(uint64_t def = 0) const;

  bool contains(std::string_view key) const;
  FlatValue operator[](std::string_view key) const;
  FlatValue operator[](size_t index) const;
  size_t size() const;
  bool empty() const { return size() == 0; }

  template <typename T>
  T value(std::string_view key, const T& def) const {
    static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, int64_t>,
                  "FlatValue::value supports std::string and int64_t");
    if (type() != Type::Object || !contains(key)) return def;
    const FlatValue member = (*this)[key];
    if constexpr (std::is_same_v<T, std::string>) {
      return member.type() == Type::String ? std::string(member.get_string()) : def;
    } else {
      return member.as_int(def);
    }
  }

 private:
  friend class FlatDocument;
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  FlatValue(const FlatDocument* doc, uint32_t node) : doc_(doc), node_(node) {}
  // Element `index` (below the count) of an array holding arrays.
  FlatValue elementAfterArrays(size_t index) const;

  const FlatDocument* doc_ = nullptr;
  uint32_t node_ = kNone;
};

// The elements of an array value, in document order (empty for other kinds).
class FlatValue::Elements {
 public:
  class iterator {
   public:
    FlatValue operator*() const { return FlatValue(doc_, node_); }
    iterator& operator++();
    bool operator!=(const iterator& other) const { return left_ != other.left_; }

   private:
    friend class Elements;
    iterator(const FlatDocument* doc, uint32_t node, uint32_t left) : doc_(doc), node_(node), left_(left) {}
    const FlatDocument* doc_;
    uint32_t node_;
    uint32_t left_;
  };
  iterator begin() const { return iterator(doc_, first_, count_); }
  iterator end() const { return iterator(doc_, first_, 0); }
  size_t size() const { return count_; }

 private:
  friend class FlatValue;
  Elements(const FlatDocument* doc, uint32_t first, uint32_t count) : doc_(doc), first_(first), count_(count) {}
  const FlatDocument* doc_;
  uint32_t first_;
  uint32_t count_;
};

// Reads one JSON-lines record without building a tree: the values go into a
// table that is reused from line to line. Only the plain shape the writers
// produce is taken — one object at the top holding numbers, literals, strings
// without escapes and arrays of those — and anything else (an escape, a nested
// object, deep nesting, a syntax error) is declined, for the caller to read with
// parseJson instead. Where it accepts a text, every accessor gives what the same
// accessor gives on parseJson of that text.
// The rows of a batch line read as they are parsed, for the columns asked
// for only: each row's cells of those columns, in `cells` (rows × wanted).
// Taken when "rows" follows "columns" and holds arrays of plain integers; a
// row shorter than a column gives 0 there, as a missing cell reads. Any other
// shape is declined, and the line is then parsed as a whole.
struct RowPick {
  explicit RowPick(std::vector<std::string_view> names) : wanted(std::move(names)) {}
  std::vector<std::string_view> wanted;  // column names
  // Set by FlatDocument::parse:
  bool taken = false;
  std::vector<size_t> positions;  // of each wanted name (its last), or kAbsent
  std::vector<int64_t> cells;  // the first rows × wanted.size() are the line's
  size_t rows = 0;
  static constexpr size_t kAbsent = static_cast<size_t>(-1);
  const int64_t* row(size_t r) const { return cells.data() + r * wanted.size(); }
};

class FlatDocument {
 public:
  // True when the text was taken; the text must outlive the values read.
  bool parse(std::string_view text);
  // The same; the rows, when `pick` can take them, go there instead of the
  // table (pick->taken), and the root then has no "rows".
  bool parse(std::string_view text, RowPick* pick);
  // The top-level object of the last accepted text.
  FlatValue root() const { return FlatValue(this, used_ == 0 ? FlatValue::kNone : 0); }

  // The table's layout, for the reader in json.cpp and the inline accessors.
  // JsonValue::Type in one byte that is not a character type, so that storing
  // it does not make the compiler assume every other value may have changed.
  enum class Kind : uint8_t { Null, Bool, Int, Double, String, Array, Object };
  struct Node {
    Kind type;
    bool scalars_only;     // arrays: every element is a scalar, so element i is node + 1 + i
    uint32_t count;        // elements of an array, members of the object
    union {
      int64_t i;
      double d;
      struct {
        uint32_t offset, length;
      } s;
      uint32_t end;  // arrays: the node after this value's subtree (a scalar's is the next node)
    };
    // The node after this value and its elements.
    uint32_t after(uint32_t self) const { return type == Kind::Array ? end : self + 1; }
  };
  static_assert(sizeof(Node) == 16 && offsetof(Node, type) == 0 && offsetof(Node, scalars_only) == 1 &&
                offsetof(Node, count) == 4);
  struct Member {
    std::string_view key;
    uint32_t node;
  };

 private:
  friend class FlatValue;
  std::string_view text_;
  std::vector<Node> nodes_;  // storage, grown by doubling; the first used_ are this text's
  uint32_t used_ = 0;
  std::vector<Member> members_;  // of the top-level object, in document order
};

// The accessors the report calls per cell, inline.
inline FlatValue::Type FlatValue::type() const {
  return node_ == kNone ? Type::Null : static_cast<Type>(doc_->nodes_[node_].type);
}

[[gnu::always_inline]] inline FlatValue FlatValue::operator[](size_t index) const {
  if (type() != Type::Array) return {};
  const auto& node = doc_->nodes_[node_];
  if (index >= node.count) return {};
  if (node.scalars_only) return FlatValue(doc_, node_ + 1 + static_cast<uint32_t>(index));
  return elementAfterArrays(index);
}

inline int64_t FlatValue::as_int(int64_t def) const {
  if (type() == Type::Int) return doc_->nodes_[node_].i;
  return type() == Type::Double ? JsonValue(doc_->nodes_[node_].d).as_int(def) : def;
}

inline uint64_t FlatValue::as_uint64(uint64_t def) const {
  if (type() == Type::Int) return static_cast<uint64_t>(doc_->nodes_[node_].i);
  return type() == Type::Double ? JsonValue(doc_->nodes_[node_].d).as_uint64(def) : def;
}

inline FlatValue::Elements::iterator& FlatValue::Elements::iterator::operator++() {
  node_ = doc_->nodes_[node_].after(node_);
  --left_;
  return *this;
}

// The text escaped for use between JSON quotes (no quotes added). Tab, newline
// and CR get their short forms, '"' and '\\' a backslash, other bytes below 0x20
// \u00xx in lower case. Well-formed UTF-8 passes unchanged, byte for byte; each
// byte that is not part of a well-formed sequence is written as \u00xx too (its
// Latin-1 reading), so every line is valid UTF-8 whatever the input bytes.
std::string escape(const std::string& text);
// Whether escape(text) would be text itself.
bool isPlain(std::string_view text);

// The same escaped text written at `out`, which must have room for
// kEscapeGrowth * n bytes; returns the end of what was written.
inline constexpr size_t kEscapeGrowth = 6;
char* escapeTo(char* out, const char* text, size_t n);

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
