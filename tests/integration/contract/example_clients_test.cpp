// The client examples of examples/, in Python and in Node, as their owner
// runs them: against the release helper with the sample Core, each pings
// over both protocols, starts the Core, hears from it, waits for its log
// lines and stops it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "support/digest.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace velora::test {
namespace {

// One example: its interpreter, its file, and how it prints a boolean.
struct Example {
  const char* interpreter;
  const char* file;  // under examples/
  const char* yes;
  const char* no;

  std::string inside() const { return std::string("/opt/client/") + file; }
};

constexpr Example PYTHON{CONTRACT_PYTHON, "helper_client.py", "True", "False"};
constexpr Example NODE{CONTRACT_NODE, "helper_client.js", "true", "false"};

std::string read_host_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs the example as the caller (inside the sandbox) with this digest: its
// wait status described, a line feed, then its standard output and error.
std::string run_example(const Example& client, const std::string& digest) {
  Command example;
  example.program = client.interpreter;
  example.argv = {client.interpreter, client.inside(), digest};
  example.stdin_mode = Stdio::Null;
  auto run = run_and_capture(std::move(example));
  if (!run) return "cannot run: " + run.error().message();
  return describe_status(run->status) + "\n" + run->out + run->err;
}

void runs_the_whole_conversation(const Example& client) {
  SandboxOptions options;
  options.helper = RELEASE_HELPER_BINARY;  // pinned to the sample Core
  options.core_source = SAMPLE_CORE;
  options.extra_files.push_back(
      {client.inside(), read_host_file(std::string(PROJECT_SOURCE_DIR) + "/examples/" + client.file),
       0755});
  Sandbox sandbox(options);
  ASSERT_TRUE(sandbox.ready());
  ASSERT_TRUE(sandbox.start_service());
  ASSERT_TRUE(sandbox.wait_for_socket());
  auto core = sandbox.read_file(CORE_PATH);
  ASSERT_TRUE(core);
  const std::string digest = sha256_hex(*core);

  std::string run = sandbox.as_owner([&] { return run_example(client, digest); }, 60s);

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
      "stop: stopped " + std::string(client.yes) + ", as asked\n"
      "stop again: stopped " + client.no + ", notRunning\n");
  EXPECT_TRUE(std::regex_match(run, expected)) << run;

  // A client that expects another Core hears so and stops there.
  std::string refused =
      sandbox.as_owner([&] { return run_example(client, std::string(64, '0')); }, 60s);
  EXPECT_EQ(refused,
            "exit status: 1\n"
            "ping over HTTP/1.1: 409, protocol 6, "
            "{\"code\":\"coreSha256Mismatch\",\"message\":\"Core SHA256 mismatch\"}\n"
            "helper built for another Core\n");
}

TEST(PythonClient, RunsTheWholeConversationOverBothProtocols) { runs_the_whole_conversation(PYTHON); }

TEST(NodeClient, RunsTheWholeConversationOverBothProtocols) { runs_the_whole_conversation(NODE); }

}  // namespace
}  // namespace velora::test
