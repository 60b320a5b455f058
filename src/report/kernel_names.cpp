/*
 * Chooses the text each kernel name shows in a fixed-width column so that different names do not
 * print alike. Every name first gets its shortKernelName form cut to the width; the distinct names
 * sharing one column text are parsed into Node trees, and tell, tellSame and tellArgs pick out the
 * part that differs, which tellGroup fits back into the width. Rows still sharing a text are then
 * numbered. Parsing follows bracket nesting alone and stops descending at kMaxDepth.
 */
#include "report/kernel_names.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "report/format.h"

namespace mervo::report {

namespace {

// Nesting followed into template arguments; a name from a file may nest deeper
// than any compiler writes, and is then compared as text.
constexpr int kMaxDepth = 16;

// All four bracket kinds share one depth counter, so a '>' can close a '('.
bool opens(char c) { return c == '<' || c == '(' || c == '[' || c == '{'; }
bool closes(char c) { return c == '>' || c == ')' || c == ']' || c == '}'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Pieces of `s` between the occurrences of `sep` outside brackets.
std::vector<std::string_view> splitTop(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (opens(c)) {
      ++depth;
    } else if (closes(c)) {
      if (depth > 0) --depth;
    } else if (depth == 0 && s.compare(i, sep.size(), sep) == 0) {
      out.push_back(s.substr(start, i - start));
      i += sep.size() - 1;
      start = i + 1;
    }
  }
  // The tail is always pushed, so the result is never empty: "a::b<c::d>::e" gives "a", "b<c::d>",
  // "e", and "" gives one empty piece.
  out.push_back(s.substr(start));
  return out;
}

// Where the bracket opened at `open` closes; npos when it does not.
size_t closing(std::string_view s, size_t open) {
  int depth = 0;
  // Counting starts at `open` itself, which must be an opener; closing("f<a<b>>", 1) returns 6.
  for (size_t i = open; i < s.size(); ++i) {
    if (opens(s[i])) ++depth;
    if (closes(s[i]) && --depth == 0) return i;
  }
  return std::string_view::npos;
}

bool identChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "at::native::Foo<c10::Half>" -> "Foo<Half>": qualifiers read as noise in a column.
std::string dropQualifiers(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // On "::" the identifier just copied is removed and both colons skipped; a "::" after a
    // non-identifier, as in "Foo<int>::bar", is kept whole.
    if (s[i] == ':' && i + 1 < s.size() && s[i + 1] == ':') {
      size_t keep = out.size();
      while (keep > 0 && identChar(out[keep - 1])) --keep;
      if (keep != out.size()) {
        out.resize(keep);
        ++i;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// "{lambda(float)#1}" -> "lambda(float)#1", "{lambda()#7}" -> "lambda#7".
std::string lambdaPiece(std::string_view comp) {
  std::string s(trim(comp));
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') s = s.substr(1, s.size() - 2);
  if (startsWith(s, "lambda()")) s = "lambda" + s.substr(8);
  // "unnamed type#2" becomes "unnamed#2", as "lambda()" loses its empty parentheses above.
  if (startsWith(s, "unnamed type")) s = "unnamed" + s.substr(12);
  return dropQualifiers(s);
}

// A name or type as the telling reads it: the innermost name that means
// something (not a lambda or an operator), its template arguments and
// parameters, and the lambdas inside it.
struct Node {
  std::string text;
  std::string label;
  // Parsed template arguments; empty when the list never closes or kMaxDepth is reached, even
  // though templated is set.
  std::vector<Node> args;
  std::string params;
  // Brace components after the label component, in order, through lambdaPiece.
  std::vector<std::string> lambdas;
  std::vector<std::string> scopes;
  std::string extra;  // kernels only: ABI tags and the file
  // Set whenever '<' follows the label, so "Foo<>" and "Foo" are told apart.
  bool templated = false;
};

Node parseNode(std::string_view text, int depth) {
  Node n;
  text = trim(text);
  n.text = std::string(text);
  std::string_view work = text;
  // Strips trailing " const", "&", "*" and spaces until none is left, so "Foo<int> const&" becomes
  // "Foo<int>"; at least one character always stays.
  for (bool more = true; more;) {
    more = false;
    for (std::string_view tail : {std::string_view(" const"), std::string_view("&"), std::string_view("*"),
                                  std::string_view(" ")}) {
      if (work.size() > tail.size() && work.compare(work.size() - tail.size(), tail.size(), tail) == 0) {
        work.remove_suffix(tail.size());
        more = true;
      }
    }
  }
  const std::vector<std::string_view> comps = splitTop(work, "::");
  size_t m = comps.size() - 1;
  // The label component is the last one that is not a brace lambda, an operator or "(anonymous
  // namespace)"; when every one is, m stays at the last.
  for (size_t i = comps.size(); i-- > 0;) {
    const std::string_view c = trim(comps[i]);
    if (!c.empty() && c.front() != '{' && !startsWith(c, "operator") && c != "(anonymous namespace)") {
      m = i;
      break;
    }
  }
  for (size_t i = m + 1; i < comps.size(); ++i)
    if (startsWith(trim(comps[i]), "{")) n.lambdas.push_back(lambdaPiece(comps[i]));
  const std::string_view comp = trim(comps[m]);
  size_t name_end = comp.size();
  for (size_t i = 0; i < comp.size(); ++i) {
    if (comp[i] != '<' && comp[i] != '(') continue;
    // An "(anonymous namespace)" inside the component is not a parameter list: the name then runs
    // to the end.
    if (comp.compare(i, 21, "(anonymous namespace)") == 0) break;
    name_end = i;
    break;
  }
  n.label = dropQualifiers(trim(comp.substr(0, name_end)));
  size_t at = name_end;
  if (at < comp.size() && comp[at] == '<') {
    const size_t end = closing(comp, at);
    n.templated = true;
    // An unclosed '<' marks the node templated but parses no arguments and consumes the rest of
    // the component.
    if (end != std::string_view::npos && depth < kMaxDepth) {
      for (std::string_view a : splitTop(comp.substr(at + 1, end - at - 1), ","))
        n.args.push_back(parseNode(a, depth + 1));
    }
    at = end == std::string_view::npos ? comp.size() : end + 1;
  }
  if (at < comp.size() && comp[at] == '(') {
    const size_t end = closing(comp, at);
    // Parameters are kept as text without their parentheses; an unclosed list runs to the end.
    n.params = dropQualifiers(comp.substr(at + 1, (end == std::string_view::npos ? comp.size() : end) - at - 1));
  }
  for (size_t i = 0; i < m; ++i) n.scopes.push_back(dropQualifiers(trim(comps[i])));
  // A component that starts with '<' or '(' leaves an empty label, replaced by the whole stripped
  // text.
  if (n.label.empty()) n.label = dropQualifiers(work);
  // nvcc's extended lambdas: __nv_dl_wrapper_t<__nv_dl_tag<void (*)(...), &run, 1u>, ...>
  // is the first lambda of run.
  if (startsWith(n.label, "__nv_dl_wrapper_t") || startsWith(n.label, "__nv_hdl_wrapper_t")) {
    // Only the first __nv_dl_tag with three arguments is used: "__nv_dl_wrapper_t<__nv_dl_tag<void
    // (*)(int), &ns::run, 2u>, float>" gets the label "run::lambda#2" and loses its arguments.
    for (const Node& a : n.args) {
      if (a.label != "__nv_dl_tag" || a.args.size() < 3) continue;
      std::string fn = a.args[1].text, id = a.args[2].text;
      if (!fn.empty() && fn[0] == '&') fn.erase(0, 1);
      while (!id.empty() && (id.back() == 'u' || id.back() == 'U')) id.pop_back();
      n.label = dropQualifiers(fn) + "::lambda#" + id;
      n.args.clear();
      n.templated = false;
      break;
    }
  }
  return n;
}

// A kernel's full name: the file ('@' or " [file_cu]") and ABI tags kept
// apart, the return type dropped.
Node parseKernel(const std::string& name) {
  std::string s = name;
  std::string extra;
  if (const size_t at = s.find('@'); at != std::string::npos) {
    extra = s.substr(at);
    s.resize(at);
  }
  if (s.size() > 2 && s.back() == ']') {
    const size_t open = s.rfind(" [");
    // A trailing bracket that is not an ABI tag, as in "f [file_cu]", moves to the front of extra.
    if (open != std::string::npos && s.compare(open, 6, " [abi:") != 0) {
      extra = s.substr(open + 1) + extra;
      s.resize(open);
    }
  }
  // Each ABI tag is cut out and appended; the search resumes at the same index because the text
  // has shifted left.
  for (size_t open = s.find("[abi:"); open != std::string::npos; open = s.find("[abi:", open)) {
    const size_t close = s.find(']', open);
    if (close == std::string::npos) break;
    extra += s.substr(open, close - open + 1);
    s.erase(open, close - open + 1);
  }
  // At most one leading word is dropped, the first that matches, so "void __global__ f" keeps
  // "__global__ f".
  for (std::string_view p : {"void ", "int ", "float ", "double ", "__global__ "}) {
    if (startsWith(s, p)) {
      s.erase(0, p.size());
      break;
    }
  }
  Node n = parseNode(s, 0);
  n.extra = extra;
  return n;
}

// Used for an argument position a member lacks in tellArgs: its text and label are empty, so
// plain() counts it as plain.
const Node kNoNode{};

// A number or a built-in type ("4", "2ul", "float", "unsigned int", "Half"):
// what tells instantiations of one functor apart, never a functor itself.
bool plain(const Node& n) {
  if (n.label.empty()) return true;
  if ((n.label[0] >= '0' && n.label[0] <= '9') || n.label[0] == '-' || n.label[0] == '&') return true;
  static const std::string_view kWords[] = {"void",  "bool",     "char", "short",  "int",    "long",
                                            "float", "double",   "unsigned", "signed", "Half", "BFloat16",
                                            "__half", "__nv_bfloat16", "const", "true", "false"};
  // Every space-separated word must be in the list: "unsigned int" is plain, "Foo" is not; any
  // label with arguments is not.
  for (std::string_view w : splitTop(n.label, " "))
    if (!w.empty() && std::find(std::begin(kWords), std::end(kWords), w) == std::end(kWords)) return false;
  return n.args.empty();
}

// A member alone under its label: the label, and through a wrapper of one
// functor (BinaryFunctor<float, float, float, MulFunctor<float>>) that functor.
std::string nameOf(const Node& n, bool compact, int depth) {
  const Node* named = nullptr;
  // Exactly one non-plain argument is followed: BinaryFunctor<float, float, float,
  // MulFunctor<float>> gives "BinaryFunctor<MulFunctor>", or "MulFunctor" when compact; two such
  // arguments, or the depth limit, give the label alone.
  for (const Node& a : n.args) {
    if (plain(a)) continue;
    if (named != nullptr || depth >= kMaxDepth) return n.label;
    named = &a;
  }
  if (named == nullptr) return n.label;
  const std::string inner = nameOf(*named, compact, depth + 1);
  return compact ? inner : n.label + "<" + inner + ">";
}

// Declared ahead because tell, tellSame and tellArgs call one another on nested arguments.
std::vector<std::string> tell(const std::vector<const Node*>& group, bool compact, int depth);

struct Told {
  std::vector<std::string> pieces;
  std::vector<bool> plain;  // the member is told apart by plain arguments only
};

// Members that differ in their arguments: the fewest arguments that tell them
// apart, functors before numbers and types, joined by ", ".
Told tellArgs(const std::vector<const Node*>& group, bool compact, int depth) {
  // One argument index where members' texts differ, with each member's told text there, whether
  // each is plain, and their total length for breaking ties.
  struct Position {
    size_t index;
    std::vector<std::string> pieces;
    std::vector<bool> plain;
    bool all_plain = true;
    size_t chars = 0;
  };
  std::vector<Position> positions;
  size_t count = 0;
  for (const Node* n : group) count = std::max(count, n->args.size());
  for (size_t p = 0; p < count; ++p) {
    std::vector<const Node*> at;
    for (const Node* n : group) at.push_back(p < n->args.size() ? &n->args[p] : &kNoNode);
    // Positions every member writes alike cannot tell any of them apart and are skipped.
    if (std::all_of(at.begin(), at.end(), [&](const Node* a) { return a->text == at[0]->text; })) continue;
    Position pos{p, tell(at, compact, depth + 1), {}};
    for (const Node* a : at) {
      pos.plain.push_back(plain(*a));
      pos.all_plain = pos.all_plain && pos.plain.back();
    }
    for (const std::string& piece : pos.pieces) pos.chars += piece.size();
    positions.push_back(std::move(pos));
  }
  // Classes of members not yet told apart, refined one argument at a time.
  std::vector<std::string> keys(group.size());
  std::vector<size_t> chosen;
  // Number of distinct keys, that is of classes of members still alike.
  const auto classes = [&](const std::vector<std::string>& k) {
    std::vector<std::string> sorted = k;
    std::sort(sorted.begin(), sorted.end());
    return static_cast<size_t>(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
  };
  // Greedy rounds: each adds the unchosen position that splits most classes, until every member is
  // alone or no position splits further.
  for (size_t have = 1; have < group.size();) {
    size_t best = positions.size(), best_classes = have;
    for (size_t i = 0; i < positions.size(); ++i) {
      if (std::find(chosen.begin(), chosen.end(), i) != chosen.end()) continue;
      std::vector<std::string> k = keys;
      // A separator byte keeps "ab" + "c" apart from "a" + "bc".
      for (size_t m = 0; m < group.size(); ++m) k[m] += '\x1f' + positions[i].pieces[m];
      const size_t c = classes(k);
      const auto better = [&] {
        if (best == positions.size()) return c > have;
        // A position with a functor wins over an all-plain one whenever it splits anything, even
        // into fewer classes; between equals, more classes and then fewer characters win.
        if (positions[i].all_plain != positions[best].all_plain) return !positions[i].all_plain && c > have;
        return c > best_classes || (c == best_classes && positions[i].chars < positions[best].chars);
      };
      if (better()) {
        best = i;
        best_classes = c;
      }
    }
    if (best == positions.size()) break;
    chosen.push_back(best);
    for (size_t m = 0; m < group.size(); ++m) keys[m] += '\x1f' + positions[best].pieces[m];
    have = best_classes;
  }
  // When no position splits the members, the first differing one is still shown.
  if (chosen.empty() && !positions.empty()) chosen.push_back(0);
  // Chosen positions appear in argument order, not choice order; for Foo<float, Add<float>> and
  // Foo<float, Mul<float>> only position 1 differs, giving the non-plain pieces "Add" and "Mul".
  std::sort(chosen.begin(), chosen.end());
  Told out{std::vector<std::string>(group.size()), std::vector<bool>(group.size(), true)};
  for (size_t i : chosen) {
    for (size_t m = 0; m < group.size(); ++m) {
      out.pieces[m] += (out.pieces[m].empty() ? "" : ", ") + positions[i].pieces[m];
      out.plain[m] = out.plain[m] && positions[i].plain[m];
    }
  }
  return out;
}

// The arguments as one text, empty and absent lists apart.
std::string argsText(const Node& n) {
  // A leading "<" for templated nodes: Foo gives "", Foo<> gives "<", Foo<int> gives "<int,".
  std::string all = n.templated ? "<" : "";
  for (const Node& a : n.args) all += a.text + ",";
  return all;
}

template <typename Get>
bool differ(const std::vector<const Node*>& group, Get get) {
  return std::any_of(group.begin(), group.end(), [&](const Node* n) { return get(*n) != get(*group[0]); });
}

bool distinct(std::vector<std::string> forms) {
  std::sort(forms.begin(), forms.end());
  return std::adjacent_find(forms.begin(), forms.end()) == forms.end();
}

// Lambdas of one function: the last one's parameters (the type it was made
// for) when they tell them apart, else the lambdas that differ.
std::vector<std::string> tellLambdas(const std::vector<const Node*>& group, bool compact) {
  const std::string& label = group[0]->label;
  std::vector<std::string> out;
  for (const Node* n : group) {
    const std::string last = n->lambdas.empty() ? std::string() : n->lambdas.back();
    // The parentheses of the last lambda, put after the label: "lambda(float)#1" under run gives
    // "run(float)"; "lambda#7" or empty parentheses give an empty form.
    const size_t open = last.find('('), close = last.rfind(')');
    out.push_back(open == std::string::npos || close == std::string::npos || close <= open + 1
                      ? std::string()
                      : label + last.substr(open, close - open + 1));
  }
  // Used only when every member got a form and all the forms differ.
  if (distinct(out) && std::none_of(out.begin(), out.end(), [](const std::string& s) { return s.empty(); }))
    return out;
  for (size_t k = 0; k < group.size(); ++k) {
    std::string pieces;
    const auto& mine = group[k]->lambdas;
    for (size_t i = 0; i < mine.size(); ++i) {
      // A lambda index is shown only where some member differs there or lacks it: lambdas
      // {lambda#1, lambda#2} and {lambda#1, lambda#3} under run give "run::lambda#2" and
      // "run::lambda#3".
      const bool same = std::all_of(group.begin(), group.end(), [&](const Node* n) {
        return i < n->lambdas.size() && n->lambdas[i] == mine[i];
      });
      if (!same) pieces += (pieces.empty() ? "" : "::") + mine[i];
    }
    out[k] = compact ? pieces : label + "::" + pieces;
  }
  return out;
}

// Members of one label: what inside them differs.
std::vector<std::string> tellSame(const std::vector<const Node*>& group, bool compact, int depth) {
  const std::string& label = group[0]->label;
  std::vector<std::string> out(group.size(), label);
  if (group.size() == 1 || depth >= kMaxDepth) return out;
  // Repeats of one full text and extra all read as the label.
  if (!differ(group, [](const Node& n) { return n.text + n.extra; })) return out;
  // Only the first kind of difference in this order is shown: template arguments, lambdas,
  // parameters, scopes, then extra; members differing in nothing of these all read as the label.
  if (differ(group, argsText)) {
    const Told inner = tellArgs(group, compact, depth);
    // A functor piece stands alone in compact form; plain pieces keep the label around them.
    for (size_t k = 0; k < group.size(); ++k)
      out[k] = compact && !inner.plain[k] ? inner.pieces[k] : label + "<" + inner.pieces[k] + ">";
  } else if (differ(group, [](const Node& n) { return n.lambdas; })) {
    out = tellLambdas(group, compact);
  } else if (differ(group, [](const Node& n) { return n.params; })) {
    for (size_t k = 0; k < group.size(); ++k) out[k] = label + "(" + group[k]->params + ")";
  } else if (differ(group, [](const Node& n) { return n.scopes; })) {
    for (size_t k = 0; k < group.size(); ++k) {
      const auto& mine = group[k]->scopes;
      std::string scope = mine.empty() ? std::string() : mine.front();
      // The first scope index where members differ names each one: a::x::f and b::x::f give "a::f"
      // and "b::f"; with none differing, the outermost scope is used.
      for (size_t i = 0; i < mine.size(); ++i) {
        if (differ(group, [&](const Node& n) { return i < n.scopes.size() ? n.scopes[i] : std::string(); })) {
          scope = mine[i];
          break;
        }
      }
      out[k] = scope + "::" + label;
    }
  } else if (differ(group, [](const Node& n) { return n.extra; })) {
    for (size_t k = 0; k < group.size(); ++k) out[k] = label + " " + group[k]->extra;
  }
  return out;
}

std::vector<std::string> tell(const std::vector<const Node*>& group, bool compact, int depth) {
  std::vector<std::string> out(group.size());
  std::map<std::string, std::vector<size_t>> by_label;
  for (size_t k = 0; k < group.size(); ++k) by_label[group[k]->label].push_back(k);
  for (const auto& [label, members] : by_label) {
    if (members.size() == 1) {
      out[members[0]] = nameOf(*group[members[0]], compact, depth);
      continue;
    }
    std::vector<const Node*> same;
    for (size_t k : members) same.push_back(group[k]);
    const std::vector<std::string> inner = tellSame(same, compact, depth);
    for (size_t i = 0; i < members.size(); ++i) out[members[i]] = inner[i];
  }
  // Two labels that lead to one functor read as their labels.
  for (size_t k = 0; k < group.size(); ++k) {
    for (size_t j = k + 1; j < group.size(); ++j) {
      // Different labels that came out alike, as two wrappers of one functor can, fall back to
      // their labels.
      if (out[k] != out[j] || group[k]->label == group[j]->label) continue;
      out[k] = group[k]->label;
      out[j] = group[j]->label;
    }
  }
  return out;
}

// `stem<inner>` in at most `width`: the stem loses its qualifiers, then its
// end; `cut` says when the inner part had to be cut as well.
std::string fitArgs(const std::string& stem, const std::string& label, const std::string& inner, size_t width,
                    bool& cut) {
  // Tried in order: stem<inner>, label<inner>, the label cut to the room beside the inner part
  // when that room is at least 8 (for width 30 and inner "float, 4", 30 - 8 - 2 = 20), and last
  // the bare form cut to width with `cut` set.
  const std::string whole = stem + "<" + inner + ">";
  if (whole.size() <= width) return whole;
  const std::string bare = label + "<" + inner + ">";
  if (bare.size() <= width) return bare;
  const size_t room = width > inner.size() + 2 ? width - inner.size() - 2 : 0;
  if (room >= 8) return truncateText(label, room) + "<" + inner + ">";
  cut = true;
  return truncateText(bare, width);
}

// The members of one column text, told apart where their names allow.
std::vector<std::string> tellGroup(const std::vector<const Node*>& group, const std::vector<std::string>& shorts,
                                   size_t width) {
  std::vector<std::string> best;
  const bool same_label = !differ(group, [](const Node& n) { return n.label; });
  // Argument telling applies only when every label matches and the argument lists differ.
  const bool by_args = same_label && differ(group, argsText);
  if (by_args) {
    // Full forms are tried before compact ones; the first set that is uncut and all distinct wins,
    // else the compact set if uncut, else the full one.
    for (bool compact : {false, true}) {
      const Told inner = tellArgs(group, compact, 0);
      std::vector<std::string> forms;
      bool cut = false;
      for (size_t k = 0; k < group.size(); ++k) {
        std::string stem = shorts[k];
        if (group[k]->templated && stem.size() >= 5) stem.resize(stem.size() - 5);  // "<...>"
        forms.push_back(fitArgs(stem, group[k]->label, inner.pieces[k], width, cut));
      }
      if (best.empty() || !cut) best = forms;
      if (!cut && distinct(forms)) return forms;
    }
    return best;
  }
  // With one shared label tellSame's forms are cut to the width; with different labels each short
  // name keeps its tail behind "...", so width 10 turns "abcdefghijklmno" into "...ijklmno", and
  // widths below 4 just cut.
  if (same_label) {
    const std::vector<std::string> inner = tellSame(group, false, 0);
    for (const std::string& s : inner) best.push_back(truncateText(s, width));
    return best;
  }
  // Names that differ only past the column's end: their ends.
  for (const std::string& s : shorts)
    best.push_back(s.size() <= width || width < 4 ? s.substr(0, width) : "..." + s.substr(s.size() - (width - 3)));
  return best;
}

}  // namespace

std::vector<ShownName> shownKernelNames(const std::vector<std::string>& names, size_t width) {
  // Each name starts as its short form cut to the width, beside the full short form, and is
  // grouped by that column text.
  std::vector<ShownName> shown(names.size());
  std::vector<std::string> shorts(names.size());
  std::map<std::string, std::vector<size_t>> by_column;
  for (size_t i = 0; i < names.size(); ++i) {
    shorts[i] = shortKernelName(names[i]);
    shown[i] = {truncateText(shorts[i], width), shorts[i]};
    by_column[shown[i].column].push_back(i);
  }
  for (const auto& [column, rows] : by_column) {
    // One row per distinct full name; repeats read as their first.
    std::vector<size_t> distinct;
    // Equal full names collapse onto their first index, so repeats never need telling apart.
    for (size_t i : rows)
      if (std::none_of(distinct.begin(), distinct.end(), [&](size_t d) { return names[d] == names[i]; }))
        distinct.push_back(i);
    if (distinct.size() < 2) continue;
    std::vector<Node> nodes;
    std::vector<std::string> group_shorts;
    for (size_t i : distinct) {
      nodes.push_back(parseKernel(names[i]));
      group_shorts.push_back(shorts[i]);
    }
    std::vector<const Node*> group;
    for (const Node& n : nodes) group.push_back(&n);
    const std::vector<std::string> forms = tellGroup(group, group_shorts, width);
    for (size_t k = 0; k < distinct.size(); ++k) shown[distinct[k]] = {forms[k], forms[k]};
    for (size_t i : rows)
      for (size_t d : distinct)
        if (names[d] == names[i]) shown[i] = shown[d];
  }
  // Last resort, for names told apart by nothing a column can hold: a number.
  std::map<std::string, std::vector<size_t>> seen;
  // Columns still shared by different full names after the telling apart get numbers.
  for (size_t i = 0; i < names.size(); ++i) seen[shown[i].column].push_back(i);
  for (const auto& [column, rows] : seen) {
    std::vector<std::string> firsts;
    for (size_t i : rows) {
      size_t k = 0;
      while (k < firsts.size() && firsts[k] != names[i]) ++k;
      if (k == firsts.size()) firsts.push_back(names[i]);
    }
    if (firsts.size() < 2) continue;
    for (size_t i : rows) {
      const size_t k = static_cast<size_t>(std::find(firsts.begin(), firsts.end(), names[i]) - firsts.begin());
      // Numbers follow first appearance in `names`, equal names sharing one; the column is cut to
      // the width minus the mark's length, 9 for width 12 and " #1".
      const std::string mark = " #" + std::to_string(k + 1);
      const std::string text = truncateText(column, width > mark.size() ? width - mark.size() : 0) + mark;
      shown[i] = {text, text};
    }
  }
  return shown;
}

}  // namespace mervo::report
