// The Node client example of examples/ as its owner runs it: against the
// release helper with the sample Core, it pings over both protocols, starts
// the Core, hears from it, waits for its log line and stops it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "support/digest.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace velora::test {
namespace {

const std::string EXAMPLE = std::string(PROJECT_SOURCE_DIR) + "/examples/helper_client.js";
constexpr const char* EXAMPLE_INSIDE = "/opt/client/helper_client.js";

std::string read_host_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs the example as the caller (inside the sandbox) with this digest: its
// wait status described, a line feed, then its standard output and error.
std::string run_example(const std::string& digest) {
  Command example;
  example.program = CONTRACT_NODE;
  example.argv = {CONTRACT_NODE, EXAMPLE_INSIDE, digest};
  example.stdin_mode = Stdio::Null;
  auto run = run_and_capture(std::move(example));
  if (!run) return "cannot run: " + run.error().message();
  return describe_status(run->status) + "\n" + run->out + run->err;
}

TEST(NodeClient, RunsTheWholeConversationOverBothProtocols) {
  SandboxOptions options;
  options.helper = RELEASE_HELPER_BINARY;  // pinned to the sample Core
  options.core_source = SAMPLE_CORE;
  options.extra_files.push_back({EXAMPLE_INSIDE, read_host_file(EXAMPLE), 0755});
  Sandbox sandbox(options);
  ASSERT_TRUE(sandbox.ready());
  ASSERT_TRUE(sandbox.start_service());
  ASSERT_TRUE(sandbox.wait_for_socket());
  auto core = sandbox.read_file(CORE_PATH);
  ASSERT_TRUE(core);
  const std::string digest = sha256_hex(*core);

  std::string run = sandbox.as_owner([&] { return run_example(digest); }, 60s);

  // The Core's pid and address differ from run to run.
  const std::regex expected(
      "exit status: 0\n"
      "ping over HTTP/1.1: 200, protocol 6, /opt/velora/VeloraHelperService\n"
      "ping over HTTP/2: 200, protocol 6, /opt/velora/VeloraHelperService\n"
      "start: the Core runs as pid ([0-9]+)\n"
      "the Core says: ZorvCore ready\n"
      "logs:\n"
      "  ZorvCore starting \\(pid \\1\\)\n"
      "  ZorvCore connected to /tmp/ZorvSocket_[0-9]+\\.sock\n"
      "stop: stopped true, as asked\n"
      "stop again: stopped false, notRunning\n");
  EXPECT_TRUE(std::regex_match(run, expected)) << run;

  // A client that expects another Core hears so and stops there.
  std::string refused = sandbox.as_owner([] { return run_example(std::string(64, '0')); }, 60s);
  EXPECT_EQ(refused,
            "exit status: 1\n"
            "ping over HTTP/1.1: 409, protocol 6, "
            "{\"code\":\"coreSha256Mismatch\",\"message\":\"Core SHA256 mismatch\"}\n"
            "helper built for another Core\n");
}

}  // namespace
}  // namespace velora::test
