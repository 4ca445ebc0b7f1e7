// qelrepo: a test driver over a trusted repository: REPOSITORY is a directory or an
// https:// base URL.
//
//   qelrepo targets REPOSITORY ROOT STATE   prints "path size sha256" per top-level target
//   qelrepo read REPOSITORY ROOT STATE NAME writes the verified bytes of one target
//
// Failures print the error's display text (on stderr for read) and exit with 1.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <limits>
#include <string>

#include "qel/distribution/trusted/trusted.hpp"
#include "provider.hpp"

namespace {

using qel::distribution::DistributionError;
using qel::distribution::TrustedProvider;

int list(const TrustedProvider& provider) {
  auto all = provider.signed_targets("", "", std::numeric_limits<std::size_t>::max() - 1);
  if (!all) {
    std::cout << all.error().display() << "\n";
    return 1;
  }
  std::string out;
  for (const auto& t : *all) {
    out += t.path + " " + std::to_string(t.size) + " " + t.sha256 + "\n";
  }
  std::cout << out;
  return 0;
}

bool write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int read(const TrustedProvider& provider, const std::string& name) {
  auto fail = [](const DistributionError& e) {
    std::cerr << e.display() << "\n";
    return 1;
  };
  auto target = provider.signed_target(name);
  if (!target) return fail(target.error());
  auto stream = provider.repository().read_target(target->path);
  if (!stream) return fail(qel::distribution::trusted::trust_error(stream.error()));
  while (auto piece = (*stream)->next()) {
    if (!*piece) return fail(qel::distribution::trusted::trust_error(piece->error()));
    if (!write_all(**piece)) {
      std::cerr << "qelrepo: cannot write to standard output\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (!((command == "targets" && argc == 5) || (command == "read" && argc == 6))) {
    std::cerr << "usage: qelrepo targets REPOSITORY ROOT STATE\n"
                 "       qelrepo read REPOSITORY ROOT STATE NAME\n";
    return 2;
  }
  // REPOSITORY is a local directory or an HTTPS base URL.
  const std::string_view repository = argv[2];
  auto provider = repository.starts_with("https://")
                      ? TrustedProvider::open_https(repository, argv[3], argv[4])
                      : TrustedProvider::open(repository, argv[3], argv[4]);
  if (!provider) {
    (command == "targets" ? std::cout : std::cerr) << provider.error().display() << "\n";
    return 1;
  }
  return command == "targets" ? list(*provider) : read(*provider, argv[5]);
}
