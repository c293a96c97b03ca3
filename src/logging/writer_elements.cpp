#include "logging/writer_elements.h"

#include <string>

namespace logging {

namespace {
std::unexpected<Error> unsupported(const XmlElement& element) {
  return std::unexpected(Error("logconfig: line " + std::to_string(element.line) + ": element <" +
                               element.name + "> is not supported"));
}
}  // namespace

std::expected<std::unique_ptr<Writer>, Error> buildRollingFileWriter(const XmlElement& element) {
  return unsupported(element);
}
std::expected<std::unique_ptr<Writer>, Error> buildSmtpWriter(const XmlElement& element) {
  return unsupported(element);
}
std::expected<std::unique_ptr<Writer>, Error> buildConnWriter(const XmlElement& element) {
  return unsupported(element);
}
std::expected<std::unique_ptr<Writer>, Error> buildBufferedWriter(const XmlElement& element,
                                                                  std::unique_ptr<Writer>) {
  return unsupported(element);
}

}  // namespace logging
