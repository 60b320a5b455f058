#pragma once
// The names the kernel tables and headings show. The short name stays where
// it tells the rows apart; rows whose shown names would read the same show
// what tells them apart instead (the template argument that differs, the
// functor's or the enclosing function's name, a lambda's number), fit to
// the column.

#include <cstddef>
#include <string>
#include <vector>

namespace mervo::report {

struct ShownName {
  std::string column;   // at most the column's width
  std::string heading;  // the short name, or the column's text when told apart
};

// One shown name per full name, in the same order. Equal full names read the
// same; distinct ones never do (a row's number is the last resort).
std::vector<ShownName> shownKernelNames(const std::vector<std::string>& names, size_t width);

}  // namespace mervo::report
