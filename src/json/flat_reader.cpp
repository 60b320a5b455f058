#include "json/json.h"

#include "json/scan_steps.h"

namespace mervo::json {

// ---- flat reader -------------------------------------------------------------

namespace {
// Arrays within arrays deeper than this are left to parseJson.
constexpr int kFlatDepth = 8;

// Internal linkage, so that its steps are called directly and inlined.
struct FlatBuilder {
  using Type = JsonValue::Type;
  using Node = FlatDocument::Node;
  using Kind = FlatDocument::Kind;
  struct Table {
    std::vector<Node>& nodes_;
    uint32_t& used;
    std::vector<FlatDocument::Member>& members_;
  } doc;
  ParseCursor cur;
  RowPick* pick = nullptr;
  bool pick_declined = false;  // the rows were not in the shape pick takes

  [[gnu::noinline]] void grow() { doc.nodes_.resize(doc.nodes_.empty() ? 1024 : doc.nodes_.size() * 2); }

  // Filled where it lies: a node built aside and copied in would be read back
  // wider than it was written, which stalls the store forwarding.
  Node& next() {
    if (doc.used == doc.nodes_.size()) grow();
    Node& node = doc.nodes_[doc.used++];
    node.scalars_only = false;
    node.count = 0;
    node.i = 0;
    return node;
  }

  // A number, in two stores.
  void pushNumber(Kind kind, int64_t bits) {
    if (doc.used == doc.nodes_.size()) grow();
    Node& node = doc.nodes_[doc.used++];
    node.type = kind;
    node.scalars_only = false;
    node.count = 0;
    node.i = bits;
  }

  uint32_t add(Type type) {
    next().type = static_cast<Kind>(type);
    return doc.used - 1;
  }

  void close(uint32_t index, uint32_t count) {
    doc.nodes_[index].count = count;
    if (doc.nodes_[index].type == Kind::Array) doc.nodes_[index].end = doc.used;
  }

  // After the opening quote: the view up to the closing one, or false for a
  // string with an escape or without an end.
  bool plainString(std::string_view& out) {
    const std::string_view t = cur.text;
    size_t i = cur.pos;
#if defined(__SSE2__)
    // 16 bytes at a time while they are there.
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    for (; i + 16 <= t.size(); i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i));
      const unsigned stops =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash))));
      if (stops != 0) {
        i += static_cast<unsigned>(__builtin_ctz(stops));
        break;
      }
    }
#endif
    while (i < t.size() && t[i] != '"' && t[i] != '\\') ++i;
    if (i == t.size() || t[i] == '\\') return false;
    out = t.substr(cur.pos, i - cur.pos);
    cur.pos = i + 1;
    return true;
  }

  void number() {
    const Number num = readNumber(cur);  // throws on a malformed number
    pushNumber(num.is_int ? Kind::Int : Kind::Double, num.i);  // the double's bits when it is one
  }

  bool value(int depth) {
    skipSpace(cur);
    if (cur.atEnd()) return false;
    const char c = cur.peek();
    if (c == '[') return array(depth + 1);
    if (c == '"') {
      ++cur.pos;
      std::string_view text;
      if (!plainString(text)) return false;
      Node& node = next();
      node.type = Kind::String;
      node.s.offset = static_cast<uint32_t>(text.data() - cur.text.data());
      node.s.length = static_cast<uint32_t>(text.size());
      return true;
    }
    if (c == '-' || isDigit(c)) {
      number();
      return true;
    }
    if (c == 't' || c == 'f') {
      const bool is_true = matchLiteral(cur, "true", 4);
      if (!is_true && !matchLiteral(cur, "false", 5)) return false;
      cur.pos += is_true ? 4 : 5;
      const uint32_t index = add(Type::Bool);
      doc.nodes_[index].i = is_true ? 1 : 0;
      close(index, 0);
      return true;
    }
    if (c == 'n') {
      if (!matchLiteral(cur, "null", 4)) return false;
      cur.pos += 4;
      close(add(Type::Null), 0);
      return true;
    }
    return false;  // a nested object, or a syntax error
  }

  bool array(int depth) {
    if (depth > kFlatDepth) return false;
    const uint32_t index = add(Type::Array);
    ++cur.pos;  // '['
    skipSpace(cur);
    uint32_t count = 0;
    bool scalars_only = true;
    if (!cur.atEnd() && cur.peek() == ']') {
      ++cur.pos;
    } else {
      for (;;) {
        if (intRun(count) == IntRun::Closed) break;
        {
          const uint32_t element = doc.used;
          skipSpace(cur);
          if (!cur.atEnd() && (cur.peek() == '-' || isDigit(cur.peek()))) {
            number();
          } else if (!value(depth)) {
            return false;
          }
          scalars_only = scalars_only && doc.nodes_[element].type != Kind::Array;
          ++count;
        }
        const Next next = separator(']');
        if (next == Next::More) continue;
        if (next == Next::End) break;
        return false;
      }
    }
    doc.nodes_[index].scalars_only = scalars_only;
    close(index, count);
    return true;
  }

  // The common elements, the plain integers of a batch row, in one run.
  IntRun intRun(uint32_t& count) {
    const char* const begin = cur.text.data();
    const char* p = begin + cur.pos;
    // The table's end and size in registers: a node's stores could otherwise
    // be taken to change them.
    Node* nodes = doc.nodes_.data();
    uint32_t used = doc.used, room = static_cast<uint32_t>(doc.nodes_.size()), taken = count;
    auto makeRoom = [&](size_t n) {
      if (room - used < n) [[unlikely]] {
        doc.used = used;
        while (doc.nodes_.size() - used < n) grow();
        nodes = doc.nodes_.data();
        room = static_cast<uint32_t>(doc.nodes_.size());
      }
    };
    const IntRun run = scanIntRun<0>(p, begin + cur.text.size(), makeRoom, [&](int64_t v) {
      // The first eight bytes (kind, flag, count 0) in one store.
      static constexpr uint64_t kIntHeader = static_cast<uint64_t>(Kind::Int);
      Node& node = nodes[used++];
      std::memcpy(static_cast<void*>(&node), &kIntHeader, sizeof kIntHeader);
      node.i = v;
      ++taken;
    });
    doc.used = used;
    count = taken;
    cur.pos = static_cast<size_t>(p - begin);
    return run;
  }

  // After an element: a comma means more follow, `closing` ends the container.
  enum class Next { More, End, Bad };
  Next separator(char closing) {
    skipSpace(cur);
    if (cur.atEnd()) return Next::Bad;
    const char c = cur.peek();
    ++cur.pos;
    if (c == ',') return Next::More;
    return c == closing ? Next::End : Next::Bad;
  }

  // The positions of the wanted columns, from the "columns" read so far.
  bool pickPositions() {
    const FlatDocument::Member* columns = nullptr;
    for (const auto& m : doc.members_)
      if (m.key == "columns") columns = &m;
    if (columns == nullptr) return false;
    const Node& array = doc.nodes_[columns->node];
    if (array.type != Kind::Array || !array.scalars_only) return false;
    pick->positions.assign(pick->wanted.size(), RowPick::kAbsent);
    for (uint32_t i = 0; i < array.count; ++i) {
      const Node& name = doc.nodes_[columns->node + 1 + i];
      const std::string_view text =
          name.type == Kind::String ? cur.text.substr(name.s.offset, name.s.length) : std::string_view();
      for (size_t w = 0; w < pick->wanted.size(); ++w)
        if (pick->wanted[w] == text) pick->positions[w] = i;
    }
    return true;
  }

  // A plain integer, as readNumber gives it: false for anything else.
  static bool plainInt(const char*& p, const char* end, int64_t& out) {
    const bool negative = p < end && *p == '-';
    const char* q = p + (negative ? 1 : 0);
    const char* digits = q;
    uint64_t acc = 0;
    while (q < end && isDigit(*q)) acc = acc * 10 + static_cast<uint64_t>(*q++ - '0');
    const size_t n = static_cast<size_t>(q - digits);
    if (n == 0 || n > 18) return false;
    if (q < end && (*q == '.' || *q == 'e' || *q == 'E')) return false;
    const int64_t v = static_cast<int64_t>(acc);
    out = negative ? -v : v;
    p = q;
    return true;
  }

  // "rows" as arrays of plain integers, into the pick: false for any other shape.
  bool pickRows() {
    if (!pickPositions()) return false;
    const size_t width = pick->wanted.size();
    // Slot of each position that is wanted, -1 for the others.
    int8_t slot_of[64];
    std::fill(std::begin(slot_of), std::end(slot_of), int8_t{-1});
    for (size_t w = 0; w < width; ++w) {
      const size_t at = pick->positions[w];
      if (at == RowPick::kAbsent) continue;
      if (at >= 64 || width > 127) return false;
      slot_of[at] = static_cast<int8_t>(w);
    }
    // Grown by doubling, never filled ahead: each row's cells are set as it begins.
    size_t used = 0;
    const auto newRow = [&]() -> int64_t* {
      if (pick->cells.size() < used + width) pick->cells.resize(std::max<size_t>(64 * width, 2 * (used + width)));
      int64_t* row = pick->cells.data() + used;
      std::fill(row, row + width, int64_t{0});
      used += width;
      return row;
    };
    pick->rows = 0;
    const char* p = cur.text.data() + cur.pos;
    const char* const end = cur.text.data() + cur.text.size();
    const auto space = [&] {
      while (p < end && isSpace(*p)) ++p;
    };
    space();
    if (p == end || *p != '[') return false;
    ++p;
    space();
    if (p < end && *p == ']') {
      ++p;
    } else {
      for (;;) {
        space();
        if (p == end || *p != '[') return false;
        ++p;
        int64_t* cells = newRow();
        ++pick->rows;
        space();
        if (p < end && *p == ']') {
          ++p;
        } else {
          // The plain cells in one run; what it leaves, one by one.
          size_t k = 0;
          const IntRun run = scanIntRun<0>(p, end, [](size_t) {}, [&](int64_t v) {
            if (k < 64 && slot_of[k] >= 0) cells[slot_of[k]] = v;
            ++k;
          });
          for (; run != IntRun::Closed; ++k) {
            space();
            int64_t v = 0;
            if (!plainInt(p, end, v)) return false;
            if (k < 64 && slot_of[k] >= 0) cells[slot_of[k]] = v;
            space();
            if (p == end) return false;
            const char c = *p++;
            if (c == ']') break;
            if (c != ',') return false;
          }
        }
        space();
        if (p == end) return false;
        const char c = *p++;
        if (c == ']') break;
        if (c != ',') return false;
      }
    }
    cur.pos = static_cast<size_t>(p - cur.text.data());
    return true;
  }

  bool root() {
    skipSpace(cur);
    if (cur.atEnd() || cur.peek() != '{') return false;
    ++cur.pos;
    add(Type::Object);
    uint32_t count = 0;
    skipSpace(cur);
    if (!cur.atEnd() && cur.peek() == '}') {
      close(0, 0);
      return true;
    }
    for (;;) {
      skipSpace(cur);
      if (cur.atEnd() || cur.peek() != '"') return false;
      ++cur.pos;
      std::string_view key;
      if (!plainString(key)) return false;
      skipSpace(cur);
      if (cur.atEnd() || cur.peek() != ':') return false;
      ++cur.pos;
      if (pick != nullptr && (key == "rows" || (pick->taken && key == "columns"))) {
        // Rows read into the pick; a later "columns" or "rows" would change them.
        if (pick->taken || !pickRows()) {
          pick_declined = true;
          return false;
        }
        pick->taken = true;
      } else {
        const uint32_t member = doc.used;
        if (!value(1)) return false;
        doc.members_.push_back({key, member});
      }
      ++count;
      const Next next = separator('}');
      if (next == Next::More) continue;
      if (next == Next::End) break;
      return false;
    }
    close(0, count);
    return true;
  }
};

}  // namespace

bool FlatDocument::parse(std::string_view text, RowPick* pick) {
  pick->taken = false;
  if (text.size() < FlatValue::kNone) {
    used_ = 0;
    members_.clear();
    text_ = text;
    FlatBuilder builder{{nodes_, used_, members_}, ParseCursor{text, 0, 0, nullptr}};
    builder.pick = pick;
    bool taken = false;
    try {
      taken = builder.root();
    } catch (const std::exception&) {
      taken = false;
    }
    if (taken) return true;
    pick->taken = false;
    // Declined or not: the whole line as parse reads it decides.
  }
  return parse(text);
}

bool FlatDocument::parse(std::string_view text) {
  used_ = 0;
  members_.clear();
  text_ = text;
  bool taken = false;
  if (text.size() < FlatValue::kNone) {
    FlatBuilder builder{{nodes_, used_, members_}, ParseCursor{text, 0, 0, nullptr}};
    try {
      taken = builder.root();
    } catch (const std::exception&) {
      taken = false;  // a number parseJson rejects too
    }
  }
  if (!taken) {
    used_ = 0;
    members_.clear();
    text_ = {};
  }
  return taken;
}

FlatValue FlatValue::elementAfterArrays(size_t index) const {
  uint32_t at = node_ + 1;
  for (size_t k = 0; k < index; ++k) at = doc_->nodes_[at].after(at);
  return FlatValue(doc_, at);
}

bool FlatValue::get_bool(bool def) const { return type() == Type::Bool ? doc_->nodes_[node_].i != 0 : def; }

std::string_view FlatValue::get_string() const {
  if (type() != Type::String) return {};
  const auto& node = doc_->nodes_[node_];
  return doc_->text_.substr(node.s.offset, node.s.length);
}

FlatValue::Elements FlatValue::get_array() const {
  if (type() != Type::Array) return Elements(nullptr, kNone, 0);
  return Elements(doc_, node_ + 1, doc_->nodes_[node_].count);
}

double FlatValue::as_double(double def) const {
  switch (type()) {
    case Type::Int: return static_cast<double>(doc_->nodes_[node_].i);
    case Type::Double: return doc_->nodes_[node_].d;
    default: return def;
  }
}

bool FlatValue::contains(std::string_view key) const {
  if (type() != Type::Object) return false;
  for (const auto& member : doc_->members_)
    if (member.key == key) return true;
  return false;
}

FlatValue FlatValue::operator[](std::string_view key) const {
  // Objects occur only at the top. The last of repeated keys wins, as in parseJson.
  if (type() != Type::Object) return {};
  const auto& members = doc_->members_;
  for (size_t i = members.size(); i-- > 0;)
    if (members[i].key == key) return FlatValue(doc_, members[i].node);
  return {};
}

size_t FlatValue::size() const {
  switch (type()) {
    case Type::Array: return doc_->nodes_[node_].count;
    case Type::Object: {
      // Distinct keys, as the map parseJson builds holds them.
      const auto& members = doc_->members_;
      size_t distinct = 0;
      for (size_t i = 0; i < members.size(); ++i) {
        bool repeated = false;
        for (size_t j = i + 1; j < members.size() && !repeated; ++j) repeated = members[j].key == members[i].key;
        distinct += repeated ? 0 : 1;
      }
      return distinct;
    }
    default: return 0;
  }
}

}  // namespace mervo::json
