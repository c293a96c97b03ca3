/*
 * Turns configuration text into an XmlElement tree by running expat with callbacks into a Builder.
 * The Builder keeps the stack of open elements: a start tag appends a child to the innermost open
 * element and pushes it, and an end tag pops it. A handler that finds a problem records the first
 * message and stops the parser. parseXmlDocument then reports that message ahead of expat's own
 * error.
 */
#include "logging/config/xml_document.h"

#include <expat.h>

#include <memory>
#include <string>
#include <vector>

namespace logging {

namespace {

// Expat joins a namespace URI and a local name with this byte; it cannot occur
// in a name.
constexpr char kNsSeparator = '\x01';

// With a separator set, expat reports a namespaced name as the URI, the separator and the local
// name. Keeping what follows the last separator yields "level" whatever the prefix, and names
// without a namespace pass unchanged.
std::string localName(const XML_Char* name) {
  std::string_view n(name);
  const std::size_t sep = n.rfind(kNsSeparator);
  return std::string(sep == std::string_view::npos ? n : n.substr(sep + 1));
}

struct Builder {
  XML_Parser parser = nullptr;
  XmlElement root;
  bool haveRoot = false;
  // These pointers stay valid although children vectors grow: only the last child of each open
  // element is open, and appending to a parent moves only its earlier, closed children.
  std::vector<XmlElement*> open;  // the path from the root to the current element
  std::string error;              // set by a handler that stops the parser

  // Only the first message is kept. Stopping without resume makes the running XML_Parse call
  // return an error status.
  void fail(std::string text) {
    if (error.empty())
      error = "logconfig: line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ": " +
              std::move(text);
    XML_StopParser(parser, XML_FALSE);
  }

  void start(const XML_Char* name, const XML_Char** attrs) {
    if (!error.empty()) return;
    // The root is checked at depth 0, so with kMaxXmlDepth at 64 the 65th nested level fails.
    if (static_cast<int>(open.size()) >= kMaxXmlDepth) {
      fail("elements nested deeper than " + std::to_string(kMaxXmlDepth) + " levels");
      return;
    }
    XmlElement* e;
    if (open.empty()) {
      // Expat itself refuses a second root element.
      root = XmlElement{};
      haveRoot = true;
      e = &root;
    } else {
      open.back()->children.emplace_back();
      e = &open.back()->children.back();
    }
    e->name = localName(name);
    e->line = static_cast<int>(XML_GetCurrentLineNumber(parser));
    for (const XML_Char** a = attrs; a[0] != nullptr; a += 2) {
      std::string key = localName(a[0]);
      // Expat refuses a literally repeated name, but two prefixes bound to different URIs can
      // share a local name, and that case is caught here.
      if (e->attribute(key) != nullptr) {
        fail("element <" + e->name + "> repeats the attribute \"" + key + "\"");
        return;
      }
      e->attributes.emplace_back(std::move(key), a[1]);
    }
    open.push_back(e);
  }

  void end() {
    if (!open.empty()) open.pop_back();
  }
};

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attrs) {
  static_cast<Builder*>(data)->start(name, attrs);
}
void XMLCALL onEnd(void* data, const XML_Char*) { static_cast<Builder*>(data)->end(); }

// An external entity is never read: its reference fails the document.
int XMLCALL onExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                             const XML_Char*) {
  // Returning an error makes expat fail the whole document at the reference.
  return XML_STATUS_ERROR;
}

}  // namespace

std::expected<XmlElement, Error> parseXmlDocument(std::string_view document) {
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreateNS(nullptr, kNsSeparator), &XML_ParserFree);
  if (!parser) return std::unexpected(Error("logconfig: cannot create the XML parser"));
  Builder b;
  b.parser = parser.get();
  XML_SetUserData(parser.get(), &b);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetExternalEntityRefHandler(parser.get(), onExternalEntity);

  // Fed in pieces: XML_Parse takes an int length.
  constexpr std::size_t kPiece = 1 << 20;
  XML_Status status = XML_STATUS_OK;
  do {
    // Each call takes at most 1 << 20 bytes, far below the int limit, so the cast below cannot
    // overflow.
    const std::size_t n = std::min(document.size(), kPiece);
    // An empty document still makes one final call, so expat reports its own error instead of the
    // loop doing nothing.
    const bool last = n == document.size();
    status = XML_Parse(parser.get(), document.data(), static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
    document.remove_prefix(n);
    if (last) break;
  } while (status == XML_STATUS_OK);

  // This is checked first because a stopped parser also returns an error status, and the handler's
  // message is the more specific one.
  if (!b.error.empty()) return std::unexpected(Error(std::move(b.error)));
  if (status != XML_STATUS_OK)
    return std::unexpected(
        Error("logconfig: line " + std::to_string(XML_GetCurrentLineNumber(parser.get())) +
              ": the document is not well-formed XML: " +
              XML_ErrorString(XML_GetErrorCode(parser.get()))));
  if (!b.haveRoot) return std::unexpected(Error("logconfig: the document has no root element"));
  return std::move(b.root);
}

}  // namespace logging
