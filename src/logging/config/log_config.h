// The log configuration file: an XML document whose root element `logconfig`
// describes a Logger: its levels (minlevel, maxlevel or levels), per-call-site
// exceptions, named line formats, the tree of outputs and the logger's kind.
// Loading is all or nothing: the first error ends it, whatever was built is
// closed, and no logger is returned. Nothing escapes as an exception: running
// out of memory or threads while loading is a load error like any other. Every error names the element, the
// attribute where there is one, and the document line.
//
// The predefined formats ("std:debug", "std:json", ...) are available to every
// formatid unless the document defines a format with the same id; of two
// formats with one id the later wins. An element without formatid uses its
// parent's format; above `outputs` it is "%Ns [%Level] %Msg%n".
#pragma once

#include <unistd.h>

#include <expected>
#include <memory>
#include <string_view>

#include "logging/base/error.h"
#include "logging/config/xml_element.h"

namespace logging {

class Logger;

inline constexpr std::string_view kConfigRootName = "logconfig";

struct LoadOptions {
  // Where `console` writers write; tests point it elsewhere.
  int consoleFd = STDOUT_FILENO;
};

// Builds a logger (and starts its worker) from a parsed document.
std::expected<std::shared_ptr<Logger>, Error> buildLoggerFromXml(const XmlElement& root,
                                                                 const LoadOptions& options = {});
// Parses the document text, then builds the logger.
std::expected<std::shared_ptr<Logger>, Error> loadLoggerFromText(std::string_view document,
                                                                 const LoadOptions& options = {});
// Reads the file at `path`, then parses and builds.
std::expected<std::shared_ptr<Logger>, Error> loadLoggerFromPath(std::string_view path,
                                                                 const LoadOptions& options = {});

// The text of the predefined format `id`, or null.
const std::string_view* predefinedFormat(std::string_view id);

}  // namespace logging
