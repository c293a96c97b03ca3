// Log configuration documents: any bytes go through the XML reader and the
// loader. Whatever is built is closed again; nothing is logged, so no file a
// document names is ever created.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "logging/config/log_config.h"
#include "logging/core/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto logger = logging::loadLoggerFromText(doc);
  if (logger) (*logger)->close();
  return 0;
}
