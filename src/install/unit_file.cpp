#include "install/unit_file.hpp"

#include "support/utf8.hpp"

namespace velora {

namespace {

// systemd refuses an executable name holding any of these, after unquoting,
// so no escape can name such a path. A raw line feed would also start a new
// line of the unit.
bool unnameable(unsigned char byte) {
  return (byte >= 0x01 && byte <= 0x1F) || byte == 0x7F || byte == '"' || byte == '\'' ||
         byte == '\\';
}

void append_hex_escape(std::string& out, unsigned char byte) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += "\\x";
  out += HEX[byte >> 4];
  out += HEX[byte & 0xF];
}

// Valid UTF-8: only the specifier character needs doubling; the variable
// sign stays, systemd expands no variables in the executable word.
void append_text(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '%') out += '%';
    out += c;
  }
}

}  // namespace

Result<std::string> quote_exec_start(std::string_view path) {
  for (char c : path) {
    if (unnameable(static_cast<unsigned char>(c))) {
      return Error(quoted_escaped(path) +
                   " contains a control character, a quote or a backslash and cannot be named in "
                   "a unit file; install the package into a plain directory");
    }
  }
  // A unit file must be UTF-8; systemd decodes \xNN back to the very byte, so
  // a path that is not UTF-8 still names the same file.
  std::string out = "\"";
  while (!path.empty()) {
    auto fault = find_utf8_fault(path);
    if (!fault) {
      append_text(out, path);
      break;
    }
    append_text(out, path.substr(0, fault->valid_up_to));
    path.remove_prefix(fault->valid_up_to);
    std::size_t invalid = fault->length.value_or(path.size());
    for (std::size_t i = 0; i < invalid; ++i) {
      append_hex_escape(out, static_cast<unsigned char>(path[i]));
    }
    path.remove_prefix(invalid);
  }
  out += '"';
  return out;
}

std::string render_unit(std::string_view quoted_path, OwnerIdentity owner) {
  const std::string uid = std::to_string(owner.uid);
  const std::string gid = std::to_string(owner.gid);
  std::string unit;
  auto line = [&unit](std::string_view a, std::string_view b = {}) {
    unit += a;
    unit += b;
    unit += '\n';
  };
  line("[Unit]");
  line("Description=Velora Helper starts the Velora Core with the privileges TUN mode needs.");
  line("After=nftables.service iptables.service");
  line("StartLimitIntervalSec=60");
  line("StartLimitBurst=5");
  line("");
  line("[Service]");
  line("Type=simple");
  line("ExecStart=", quoted_path);
  line("Group=", gid);
  line(std::string("Environment=") + OWNER_UID_ENV + "=", uid);
  line(std::string("Environment=") + OWNER_GID_ENV + "=", gid);
  line("RuntimeDirectory=", RUNTIME_DIRECTORY_NAME);
  line("RuntimeDirectoryMode=0755");
  line("Restart=on-failure");
  line("RestartSec=5");
  line("");
  line("[Install]");
  line("WantedBy=multi-user.target");
  return unit;
}

}  // namespace velora
