// parseXmlDocument: reads one log configuration document with expat into an
// XmlElement tree. Namespace-aware: elements and attributes are known by their
// local name, whatever their prefix. Entity and character references are
// decoded; no external entity or DTD is ever read; expat's protection against
// entity amplification stays on, so an expansion bomb fails like any
// ill-formed document. Text, comments and processing instructions are dropped.
// An element that repeats an attribute's local name, or elements nested deeper
// than kMaxXmlDepth, make the document invalid. Errors name the document line.
#pragma once

#include <expected>
#include <string_view>

#include "logging/base/error.h"
#include "logging/config/xml_element.h"

namespace logging {

inline constexpr int kMaxXmlDepth = 64;

std::expected<XmlElement, Error> parseXmlDocument(std::string_view document);

}  // namespace logging
