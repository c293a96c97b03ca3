// XmlElement: one element of a parsed log configuration document: its local
// name (any namespace prefix dropped), its attributes by local name in document
// order, its child elements in document order, and the document line where it
// starts. Text content is not kept. The loader builds the whole tree before it
// reads any of it; configuration documents are small.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace logging {

struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<XmlElement> children;
  int line = 0;

  // The value of the attribute `key`, or null when the element has none.
  const std::string* attribute(std::string_view key) const {
    for (const auto& [k, v] : attributes)
      if (k == key) return &v;
    return nullptr;
  }
};

}  // namespace logging
