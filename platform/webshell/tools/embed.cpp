// Build step: stores page files in a C++ source, compressed with Brotli, together with the
// Content-Security-Policy source for one script's SHA-256 digest.
//   webshell-embed OUT.cpp NAMESPACE DIGEST_PATH /path=FILE[:mime] ...
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_all(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string mime_for(const std::string& path) {
  auto ends = [&](const char* s) {
    const std::string e(s);
    return path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

std::string digest_source(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, d, sizeof d);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s OUT.cpp NAMESPACE DIGEST_PATH /path=FILE ...\n", argv[0]);
    return 2;
  }
  const std::string out_path = argv[1], ns = argv[2], digest_path = argv[3];
  std::ostringstream out;
  out << "// Generated at build time from the page files; do not edit.\n"
      << "#include \"quorvelin/webshell/webshell.h\"\n\nnamespace " << ns << " {\nnamespace {\n";
  std::vector<std::string> entries;
  std::string digest;
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "webshell-embed: expected /path=FILE, got %s\n", arg.c_str());
      return 2;
    }
    const std::string path = arg.substr(0, eq), file = arg.substr(eq + 1);
    bool ok = false;
    const std::string bytes = read_all(file, ok);
    if (!ok) {
      std::fprintf(stderr, "webshell-embed: cannot read %s\n", file.c_str());
      return 1;
    }
    if (path == digest_path) digest = digest_source(bytes);
    std::vector<uint8_t> packed(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
    size_t packed_size = packed.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, bytes.size(),
                               reinterpret_cast<const uint8_t*>(bytes.data()), &packed_size, packed.data())) {
      std::fprintf(stderr, "webshell-embed: cannot compress %s\n", file.c_str());
      return 1;
    }
    const std::string name = "kFile" + std::to_string(i - 4);
    out << "const uint8_t " << name << "[] = {";
    for (size_t k = 0; k < packed_size; ++k) out << (k % 24 == 0 ? "\n  " : "") << unsigned(packed[k]) << ",";
    out << "\n};\n";
    entries.push_back("{\"" + path + "\", \"" + mime_for(path) + "\", {" + name + ", " + std::to_string(packed_size) +
                      "}}");
  }
  if (digest.empty()) {
    std::fprintf(stderr, "webshell-embed: %s is not among the files\n", digest_path.c_str());
    return 1;
  }
  out << "}  // namespace\n\nstd::vector<quorvelin::webshell::PageFile> page_files() {\n  return {\n";
  for (const auto& e : entries) out << "    " << e << ",\n";
  out << "  };\n}\n\nconst char* page_script_digest() { return \"" << digest << "\"; }\n\n}  // namespace " << ns
      << "\n";
  std::ofstream file(out_path, std::ios::binary);
  file << out.str();
  return file ? 0 : 1;
}
