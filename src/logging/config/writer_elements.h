// Builders for the writer elements of the log configuration that go beyond the
// console and plain files: `rollingfile`, `smtp`, `conn` and `buffered`. Each
// checks every attribute and child of its element and returns the writer, or a
// load error naming the element, the attribute and the document line. The
// mail and connection writers come on a thread of their own (BackgroundWriter),
// so that their peers' time-outs never hold the logger.
//
// The loader handles what all output elements share: `formatid` and format
// inheritance, and for `buffered` the choice and the checks of its first child,
// which it builds first and hands over. A builder never sees `formatid` as an
// unknown attribute.
#pragma once

#include <expected>
#include <memory>

#include "logging/base/error.h"
#include "logging/writers/writer.h"
#include "logging/config/xml_element.h"

namespace logging {

std::expected<std::unique_ptr<Writer>, Error> buildRollingFileWriter(const XmlElement& element);
std::expected<std::unique_ptr<Writer>, Error> buildSmtpWriter(const XmlElement& element);
std::expected<std::unique_ptr<Writer>, Error> buildConnWriter(const XmlElement& element);
// `child` is the writer built from the element's first child.
std::expected<std::unique_ptr<Writer>, Error> buildBufferedWriter(const XmlElement& element,
                                                                  std::unique_ptr<Writer> child);

}  // namespace logging
