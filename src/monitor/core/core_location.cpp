/*
 * Finds the Core file beside the helper, hashes it through one open descriptor and returns that
 * descriptor with the paths if the digest matches the pinned one. Each failing step returns its
 * error at once, and the descriptor closes with it. The caller gets a result only after the whole
 * file was read.
 */
#include "monitor/core/core_location.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>

#include "shared/core_file.hpp"
#include "support/current_exe.hpp"

namespace velora {
namespace {

constexpr std::size_t READ_SIZE = 4096;

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// A read error, an interrupted read included, fails the whole digest: a
// half-hashed file must never count as verified.
Result<std::string> sha256_hex(int fd) {
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return Error("SHA-256 is not available");
  }
  unsigned char buffer[READ_SIZE];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) return Error::last_os_error();
    if (n == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(n)) != 1) {
      return Error("SHA-256 computation failed");
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) {
    return Error("SHA-256 computation failed");
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * size);
  // The high half of each byte comes first, so 0xA7 becomes "a7", and the 32 bytes of a SHA-256
  // digest become 64 characters.
  for (unsigned int i = 0; i < size; ++i) {
    hex += HEX[digest[i] >> 4];
    hex += HEX[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace

Result<VerifiedCore> verify_core_beside(const std::string& helper_path,
                                        std::string_view pinned_digest) {
  auto executable = core_path_beside(helper_path);
  if (!executable) return std::move(executable).error();
  std::string directory = parent_directory(*executable);
  if (directory.empty()) return Error("Core executable has no parent directory");
  // Opened once and hashed through this descriptor, so the result speaks for this open file even
  // if the path later names another.
  UniqueFd file(::open(executable->c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return Error::last_os_error();
  auto digest = sha256_hex(file.get());
  if (!digest) return std::move(digest).error();
  // An exact text comparison: a pinned digest in upper-case hex would never match.
  if (*digest != pinned_digest) return Error("Core executable SHA256 mismatch");
  // Hashing has left the descriptor's offset at the end of the file, so reading it again needs a
  // seek first.
  return VerifiedCore{std::move(*executable), std::move(directory), std::move(file)};
}

Result<VerifiedCore> verify_core() {
  auto helper = current_exe();
  if (!helper) return std::move(helper).error();
  return verify_core_beside(*helper);
}

}  // namespace velora
