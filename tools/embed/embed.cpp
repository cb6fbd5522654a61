// Build-time tool: writes a C++ source that compiles files into the executable.
//
//   ondrel_embed pages OUT.cpp NS::FUNCTION ROOT [--inject-script FILE]...
//       Every file below ROOT, compressed with Brotli, as the page's asset table
//       `const ondrel::shell::AssetTable& NS::FUNCTION()`, looked up by "/relative/path" through a
//       perfect-hash map; each --inject-script adds the policy hash source of that script.
//   ondrel_embed files OUT.cpp NS::FUNCTION NAME=FILE...
//       The files as they are: `std::span<const ondrel::shell::EmbeddedFile> NS::FUNCTION()`.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ondrel/shell/assets.hpp"

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (!in && !in.eof()) return std::nullopt;
  return out.str();
}

std::string mime_type(const fs::path& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html"},       {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},        {".webp", "image/webp"},       {".ico", "image/x-icon"},
      {".ttf", "font/ttf"},         {".otf", "font/otf"},          {".woff", "font/woff"},
      {".woff2", "font/woff2"},     {".txt", "text/plain"},        {".map", "application/json"},
      {".wasm", "application/wasm"}};
  auto it = types.find(path.extension().string());
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::optional<std::string> brotli(const std::string& plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             plain.size(), reinterpret_cast<const uint8_t*>(plain.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// 'sha256-…' with the standard Base64 of the digest, quotes included.
std::string hash_source(const std::string& script) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

void write_bytes(std::ostream& out, const std::string& name, const std::string& bytes) {
  out << "alignas(8) const unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out << "\n ";
    out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  // An empty file still needs one element; its span is taken with the real size.
  if (bytes.empty()) out << " 0";
  out << "\n};\n";
}

// C++ string literal text for a path or type (printable ASCII only is expected; others escaped).
std::string literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct Qualified {
  std::string ns;
  std::string function;
};

Qualified split_name(const std::string& name) {
  auto pos = name.rfind("::");
  if (pos == std::string::npos) return {"", name};
  return {name.substr(0, pos), name.substr(pos + 2)};
}

bool write_output(const fs::path& path, const std::string& text) {
  // Leave an unchanged file alone, so that nothing depending on it rebuilds.
  if (auto old = read_file(path); old && *old == text) return true;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

int fail(const std::string& message) {
  std::cerr << "ondrel_embed: " << message << '\n';
  return 1;
}

int pages(const fs::path& out_path, const Qualified& name, const fs::path& root,
          const std::vector<fs::path>& scripts) {
  struct Page {
    std::string path;
    std::string mime;
    std::string compressed;
    std::size_t plain_size;
  };
  std::vector<Page> pages;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return fail("no folder " + root.string());
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    auto plain = read_file(it->path());
    if (!plain) return fail("cannot read " + it->path().string());
    auto compressed = brotli(*plain);
    if (!compressed) return fail("cannot compress " + it->path().string());
    std::string path = "/" + fs::relative(it->path(), root).generic_string();
    pages.push_back({path, mime_type(it->path()), *compressed, plain->size()});
  }
  if (ec) return fail("cannot list " + root.string() + ": " + ec.message());
  std::sort(pages.begin(), pages.end(), [](auto& a, auto& b) { return a.path < b.path; });
  if (pages.size() >= 0xffff) return fail("too many page files");

  std::vector<std::string> hashes;
  for (const auto& script : scripts) {
    auto text = read_file(script);
    if (!text) return fail("cannot read " + script.string());
    hashes.push_back(hash_source(*text));
  }

  // The smallest seed that gives every path a slot of its own.
  std::size_t slot_count = 1;
  while (slot_count < pages.size() * 2) slot_count *= 2;
  std::vector<std::uint16_t> slots;
  std::uint64_t seed = 0;
  for (;; ++seed) {
    slots.assign(slot_count, 0);
    bool clash = false;
    for (std::size_t i = 0; i < pages.size() && !clash; ++i) {
      auto& slot = slots[ondrel::shell::asset_path_hash(pages[i].path, seed) % slot_count];
      clash = slot != 0;
      slot = static_cast<std::uint16_t>(i + 1);
    }
    if (!clash) break;
    if (seed > 1000000) return fail("no perfect hash found");
  }

  std::ostringstream out;
  out << "// Generated by ondrel_embed from the page files; do not edit.\n"
      << "#include \"ondrel/shell/assets.hpp\"\n\n";
  if (!name.ns.empty()) out << "namespace " << name.ns << " {\nnamespace {\n\n";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    write_bytes(out, "page_" + std::to_string(i), pages[i].compressed);
  }
  out << "\nconst ondrel::shell::Asset assets[] = {\n";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    out << "  {" << literal(pages[i].path) << ", " << literal(pages[i].mime) << ", {page_" << i
        << ", " << pages[i].compressed.size() << "}, " << pages[i].plain_size << "},\n";
  }
  if (pages.empty()) out << "  {},\n";
  out << "};\n\nconst std::uint16_t slots[] = {";
  for (auto s : slots) out << s << ", ";
  out << "};\n\nconst std::string_view script_hashes[] = {";
  for (const auto& h : hashes) out << literal(h) << ", ";
  if (hashes.empty()) out << "\"\"";
  out << "};\n\n";
  if (!name.ns.empty()) out << "}  // namespace\n\n";
  out << "const ondrel::shell::AssetTable& " << name.function << "() {\n"
      << "  static const ondrel::shell::AssetTable table(\n"
      << "      std::span<const ondrel::shell::Asset>(assets, " << pages.size() << "), slots, "
      << seed << "u,\n"
      << "      std::span<const std::string_view>(script_hashes, " << hashes.size() << "));\n"
      << "  return table;\n}\n";
  if (!name.ns.empty()) out << "\n}  // namespace " << name.ns << "\n";
  if (!write_output(out_path, out.str())) return fail("cannot write " + out_path.string());
  return 0;
}

int files(const fs::path& out_path, const Qualified& name, const std::vector<std::string>& specs) {
  std::ostringstream out;
  out << "// Generated by ondrel_embed; do not edit.\n"
      << "#include <span>\n\n#include \"ondrel/shell/assets.hpp\"\n\n";
  if (!name.ns.empty()) out << "namespace " << name.ns << " {\nnamespace {\n\n";
  std::vector<std::pair<std::string, std::size_t>> entries;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    auto eq = specs[i].find('=');
    if (eq == std::string::npos) return fail("expected NAME=FILE, got " + specs[i]);
    auto bytes = read_file(specs[i].substr(eq + 1));
    if (!bytes) return fail("cannot read " + specs[i].substr(eq + 1));
    write_bytes(out, "file_" + std::to_string(i), *bytes);
    entries.emplace_back(specs[i].substr(0, eq), bytes->size());
  }
  out << "\nconst ondrel::shell::EmbeddedFile files[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "  {" << literal(entries[i].first) << ", {file_" << i << ", " << entries[i].second
        << "}},\n";
  }
  if (entries.empty()) out << "  {},\n";
  out << "};\n\n";
  if (!name.ns.empty()) out << "}  // namespace\n\n";
  out << "std::span<const ondrel::shell::EmbeddedFile> " << name.function << "() {\n"
      << "  return {files, " << entries.size() << "};\n}\n";
  if (!name.ns.empty()) out << "\n}  // namespace " << name.ns << "\n";
  if (!write_output(out_path, out.str())) return fail("cannot write " + out_path.string());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3) return fail("usage: ondrel_embed pages|files OUT.cpp NS::FUNCTION ...");
  const std::string mode = args[0];
  const fs::path out = args[1];
  const Qualified name = split_name(args[2]);
  if (mode == "pages") {
    if (args.size() < 4) return fail("pages needs the root folder");
    std::vector<fs::path> scripts;
    for (std::size_t i = 4; i < args.size(); ++i) {
      if (args[i] != "--inject-script" || i + 1 >= args.size()) return fail("bad " + args[i]);
      scripts.emplace_back(args[++i]);
    }
    return pages(out, name, args[3], scripts);
  }
  if (mode == "files") return files(out, name, {args.begin() + 3, args.end()});
  return fail("unknown mode " + mode);
}
