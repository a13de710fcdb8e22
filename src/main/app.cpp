#include "main/app.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "main/config.h"
#include "main/flags.h"
#include "main/http_config.h"
#include "main/selftest.h"
#include "main/serve.h"
#include "main/version.h"
#include "support/log.h"
#include "support/platform.h"

namespace lorwick::app {
namespace {

// Used in the help text when the system gives us no program name at all.
constexpr std::string_view kFallbackProgramName = "lorwick-mcp";

}  // namespace

int runMain(int argc, char** argv) {
  // A closed standard output must surface as a failed write, not as a silent
  // death of the process; the standard streams carry bytes unchanged.
  support::platform::prepareProcess();

  const std::vector<std::string> args = support::platform::commandLineWords(argc, argv);
  const std::string_view programName =
      !args.empty() ? std::string_view(args[0]) : kFallbackProgramName;
  std::vector<std::string_view> words;
  for (std::size_t i = 1; i < args.size(); ++i) words.emplace_back(args[i]);

  const SwitchParse parsed = parseSwitches(programName, words);
  if (!parsed.errText.empty()) (void)support::writeAll(2, parsed.errText);
  if (parsed.exit) return parsed.exitStatus;

  // Read in every mode, the version mode included, so a run never depends on
  // which mode was chosen to see the same configuration.
  Config config = loadConfig();

  if (parsed.switches.version) {
    // A version line that could not be written is not a success.
    return support::writeAll(1, fmt::format("lorwick-mcp {}\n", kBuildVersion)) ? 0 : 1;
  }
  // A tool setting that names no tool stops the run as a bad command line
  // does; the self-test refuses it too, since that is where a user checks the
  // settings before wiring the program in.
  auto tools = loadToolChoice();
  if (!tools) {
    (void)support::writeAll(2, "lorwick-mcp: " + tools.error().message() + "\n");
    return 2;
  }
  config.tools = std::move(*tools);
  if (parsed.switches.selftest) return runSelftest(config);
  // LORWICK_HTTP switches serving from standard input and output to HTTP; a
  // value that names nowhere to listen stops the start like a bad tool
  // setting does.
  std::optional<support::Result<HttpSettings>> http = loadHttpConfig();
  if (http && !*http) {
    (void)support::writeAll(2, "lorwick-mcp: " + http->error().message() + "\n");
    return 2;
  }

  const std::optional<std::string> debug = support::platform::envValue("LORWICK_DEBUG");
  auto logger = std::make_shared<support::Logger>(
      support::levelFromDebugSetting(debug ? debug->c_str() : nullptr));
  support::setDefaultLogger(logger);
  if (http) return serveHttp(config, **http, logger);
  return serve(config, logger);
}

}  // namespace lorwick::app
