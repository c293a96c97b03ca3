// QueryParams: the parameters of a raw query text, in the order in which they
// stand. The text splits at every "&" and every ";"; empty pieces are skipped;
// a piece is name "=" value, or a name alone with the empty value. Name and
// value decode alike: "+" becomes a blank and "%" with two hex digits (either
// case) the byte they give; a "%" without two hex digits drops the whole piece.
// Names match exactly, case included; nothing is trimmed and decoded bytes
// stand as they are, valid UTF-8 or not.
//
// parse() reuses the storage of earlier parses, so a connection that parses
// the query of each of its requests allocates only while its queries grow;
// releaseLarge() gives back what a large query left (the server calls it
// between requests, so an idle connection holds little).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace webserver {

class QueryParams {
 public:
  // Replaces the parameters with those of rawQuery.
  void parse(std::string_view rawQuery);
  void clear() { count_ = 0; }
  // Clears, keeping at most a few slots of short text.
  void releaseLarge();

  // The first value of the parameter name, or nullptr when there is none.
  const std::string* first(std::string_view name) const;

  std::size_t size() const { return count_; }
  const std::string& name(std::size_t i) const { return slots_[i].name; }
  const std::string& value(std::size_t i) const { return slots_[i].value; }

 private:
  struct Param {
    std::string name;
    std::string value;
  };
  std::vector<Param> slots_;  // slots_[0, count_) hold the parameters
  std::size_t count_ = 0;
};

}  // namespace webserver
