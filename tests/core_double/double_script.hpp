#pragma once

// Writing scripts for the test Core double and reading its reports; the
// script language is described at the top of core_double.cpp.

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace velora::test {

inline constexpr const char* DOUBLE_SCRIPT_FILE = "core_double.script";
inline constexpr const char* DOUBLE_SCRIPT_ENV = "CORE_DOUBLE_SCRIPT";

// "write HEX" for these bytes, or another verb that takes bytes.
inline std::string write_step(std::string_view bytes, std::string_view verb = "write") {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string step = std::string(verb) + " ";
  for (unsigned char c : bytes) {
    step += DIGITS[c >> 4];
    step += DIGITS[c & 15];
  }
  return step;
}

// Steps joined into one script.
inline std::string script(const std::vector<std::string>& steps) {
  std::string text;
  for (const auto& step : steps) text += step + "\n";
  return text;
}

// The ids as /proc/PID/status lists them: real, effective, saved, file system.
struct ProcessIds {
  std::uint32_t real = 0, effective = 0, saved = 0, filesystem = 0;
  bool operator==(const ProcessIds&) const = default;
};

// What the double's `report` step wrote.
struct DoubleReport {
  ProcessIds uid, gid;
  std::string groups;
  std::uint64_t blocked = 0;  // SigBlk
  std::uint64_t ignored = 0;  // SigIgn
  std::string cwd;
  std::vector<std::string> argv;
  long pid = 0;
  std::vector<int> descriptors;
  std::vector<std::string> descriptor_targets;  // parallel to descriptors
};

inline std::optional<DoubleReport> parse_report(const std::string& text) {
  DoubleReport report;
  std::istringstream lines(text);
  bool saw_cwd = false;
  auto ids = [](const std::string& rest) {
    ProcessIds parsed;
    std::istringstream fields(rest);
    fields >> parsed.real >> parsed.effective >> parsed.saved >> parsed.filesystem;
    return parsed;
  };
  for (std::string line; std::getline(lines, line);) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string key = line.substr(0, tab), rest = line.substr(tab + 1);
    if (key == "Uid:") {
      report.uid = ids(rest);
    } else if (key == "Gid:") {
      report.gid = ids(rest);
    } else if (key == "Groups:") {
      report.groups = rest;
    } else if (key == "SigBlk:") {
      report.blocked = std::stoull(rest, nullptr, 16);
    } else if (key == "SigIgn:") {
      report.ignored = std::stoull(rest, nullptr, 16);
    } else if (key == "cwd") {
      report.cwd = rest;
      saw_cwd = true;
    } else if (key == "argv") {
      report.argv.push_back(rest);
    } else if (key == "pid") {
      report.pid = std::stol(rest);
    } else if (key == "fd") {
      auto second = rest.find('\t');
      report.descriptors.push_back(std::stoi(rest.substr(0, second)));
      report.descriptor_targets.push_back(second == std::string::npos ? ""
                                                                      : rest.substr(second + 1));
    }
  }
  if (!saw_cwd) return std::nullopt;
  return report;
}

// The bit of a signal in a SigBlk or SigIgn mask.
constexpr std::uint64_t signal_bit(int signal) { return std::uint64_t{1} << (signal - 1); }

}  // namespace velora::test
