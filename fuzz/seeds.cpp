// Writes every server message text of the C++ tests, and the client messages' written form, into
// the folder given as the only argument, one file each, as the fuzzer's starting corpus.
#include <cstdio>
#include <fstream>
#include <string>

#include "ondrel/client/messages.hpp"
#include "server_msg_cases.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  int count = 0;
  auto write = [&](const std::string& text) {
    std::ofstream file(folder + "/seed-" + std::to_string(count++), std::ios::binary);
    file << text;
    return static_cast<bool>(file);
  };
  bool ok = true;
  for (const auto& c : ondrel::client::cases::all_accepted()) ok = write(c.text) && ok;
  for (const auto& c : ondrel::client::cases::all_rejected()) ok = write(c.text) && ok;
  if (!ok) {
    std::fprintf(stderr, "fuzz_seeds: cannot write into %s\n", folder.c_str());
    return 1;
  }
  return 0;
}
