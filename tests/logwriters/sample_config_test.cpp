// Every commented writer example of the shipped sample configuration loads
// when uncommented: each comment that holds an element, from its first line
// that starts with "<" to its end, put under <outputs>.
#include <gtest/gtest.h>

#include <regex>

#include "logging/config/log_config.h"
#include "logging/core/logger.h"
#include "temp_dir.h"

TEST(SampleConfig, CommentedWriterExamplesLoad) {
  const std::string sample = testsupport::readFile(SAMPLE_CONFIG);
  ASSERT_FALSE(sample.empty());
  const std::regex comment("<!--([\\s\\S]*?)-->");
  int examples = 0;
  for (auto it = std::sregex_iterator(sample.begin(), sample.end(), comment); it != std::sregex_iterator(); ++it) {
    const std::string body = (*it)[1];
    std::smatch m;
    if (!std::regex_search(body, m, std::regex("\\n[ \\t]*<[a-z]"))) continue;
    const std::string xml = body.substr(static_cast<std::size_t>(m.position(0)));
    ++examples;
    SCOPED_TRACE(xml);
    testsupport::TempDir tmp;
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(tmp.path());  // so that nothing could land in the sources
    auto logger = logging::loadLoggerFromText("<logconfig><outputs>" + xml + "</outputs></logconfig>");
    EXPECT_TRUE(logger.has_value()) << logger.error().text;
    if (logger) (*logger)->close();
    std::filesystem::current_path(cwd);
  }
  EXPECT_GE(examples, 5);  // two rolling files, buffered, smtp, conn
}
