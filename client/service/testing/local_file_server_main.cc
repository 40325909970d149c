// tamsel_local_file_server: starts a local file server (optionally beside a
// local mount server whose grants name it) and prints its addresses, one
// per line, then "ready". It serves an in-memory file system (an empty
// root directory, or one seeded with --seed) unless --no-model leaves every
// request answered Ok without data; with the model, every client's mount
// names its own directory ".clients/<client id>", delegated to it. It runs
// until its standard input closes, so a parent process (the demo, a
// benchmark script) stops it by closing the pipe, also when the parent dies.
//
//   tamsel_local_file_server [--locations N] [--tls] [--tls-name NAME]...
//                            [--mount-server]
//                            [--max-concurrent-operations N] [--no-model]
//                            [--directory-page-size N] [--seed SPEC]...
//
// Each --seed adds one inode to the model, in order (parents first); a path
// component may carry %XX escapes for bytes that are not UTF-8:
//   dir /a
//   file /a/f SIZE             byte i of the file is i % 251
//   symlink /a/l TARGET
//   xattr /a/f NAME-HEX [VALUE-HEX]
//   files /a COUNT             COUNT empty files /a/f0000000, /a/f0000001, ...
// and prints "inode <path> <id>" for each path it creates but those of
// `files` (a benchmark's large directory). --directory-page-size sets the
// entries per listing page (64).
//
// --tls-name adds a DNS name to the servers' certificate (besides
// data.local.test, localhost and 127.0.0.1).
//
// Each line "stats" read from standard input is answered with
//   stats mount-connections <n> mount-requests <n> file-accepted <n> file-open <n>
// (the mount server's accepted connections and requests read, the file
// servers' accepted and open connections).
//
// Output:
//   file-server <location> 127.0.0.1:<port>
//   mount-server 127.0.0.1:<port>      (with --mount-server)
//   mount-token <token>                (with --mount-server)
//   ca-file <path>                     (with --tls: the test CA's certificate)
//   tls-server-name <name>             (with --tls)
//   ready
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/auth/mount/endpoint_data.h"
#include "client/auth/mount/testing/local_mount_server.h"
#include "client/service/testing/file_system_model.h"
#include "client/service/testing/local_file_server.h"
#include "common/async/runtime.h"
#include "common/network/testing/test_ca.h"

namespace {

constexpr const char* TLS_SERVER_NAME = "data.local.test";

int usage() {
  std::fprintf(stderr,
               "usage: tamsel_local_file_server [--locations N] [--tls] [--tls-name NAME]... [--mount-server] "
               "[--max-concurrent-operations N] [--no-model] [--directory-page-size N] [--seed SPEC]... "
               "[--log-refused-commits]\n");
  return 2;
}

std::optional<std::string> decode_hex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i])) || !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string unescape(const std::string& component) {
  std::string bytes;
  for (std::size_t i = 0; i < component.size(); ++i) {
    if (component[i] == '%' && i + 2 < component.size()) {
      if (auto byte = decode_hex(component.substr(i + 1, 2))) {
        bytes += *byte;
        i += 2;
        continue;
      }
    }
    bytes.push_back(component[i]);
  }
  return bytes;
}

// Applies one --seed line to the model; false for a malformed one.
bool seed(tamsel_client::service::testing::FileSystemModel& model, std::map<std::string, std::uint64_t>& inodes,
          const std::string& spec) {
  std::istringstream words(spec);
  std::string kind, path;
  words >> kind >> path;
  if (path.empty() || path.front() != '/' || path == "/") return false;
  if (kind == "xattr") {
    std::string name, value;
    words >> name >> value;
    auto inode = inodes.find(path);
    auto name_bytes = decode_hex(name);
    auto value_bytes = decode_hex(value);
    if (inode == inodes.end() || !name_bytes || name_bytes->empty() || !value_bytes) return false;
    model.set_xattr(inode->second, *name_bytes, *value_bytes);
    return true;
  }
  if (kind == "files") {
    std::uint64_t count = 0;
    auto directory = inodes.find(path);
    if (!(words >> count) || count > 10'000'000 || directory == inodes.end()) return false;
    std::vector<std::string> names;
    names.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) names.push_back(fmt::format("f{:07}", i));
    (void)model.make_files(directory->second, names);
    return true;
  }
  const auto slash = path.rfind('/');
  const std::string parent_path = slash == 0 ? "/" : path.substr(0, slash);
  auto parent = inodes.find(parent_path);
  const std::string name = unescape(path.substr(slash + 1));
  if (parent == inodes.end() || name.empty() || inodes.contains(path)) return false;
  std::uint64_t id = 0;
  if (kind == "dir") {
    id = model.make_directory(parent->second, name);
  } else if (kind == "file") {
    std::uint64_t size = 0;
    if (!(words >> size) || size > (1ull << 32)) return false;
    std::string contents(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) contents[i] = static_cast<char>(i % 251);
    id = model.make_file(parent->second, name, contents);
  } else if (kind == "symlink") {
    std::string target;
    words >> target;
    if (target.empty()) return false;
    id = model.make_symlink(parent->second, name, target);
  } else {
    return false;
  }
  inodes[path] = id;
  std::cout << "inode " << path << " " << id << "\n";
  return true;
}

// The model keeps every file's bytes and frees whole request frames as it
// goes: glibc would hand the top of the heap back after each large free and
// fault it in again for the next frame, and would grow a worker thread's
// arena page by page as files arrive. A test server may keep what it had,
// and grows one heap in large steps.
void keep_freed_memory() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_TOP_PAD, 16 << 20);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tamsel_client;
  keep_freed_memory();
  std::size_t locations = 1;
  bool tls = false;
  std::vector<std::string> extra_names;
  bool with_mount_server = false;
  bool with_model = true;
  std::optional<std::uint32_t> max_concurrent;
  std::vector<std::string> seeds;
  std::optional<std::size_t> directory_page_size;
  bool log_refused_commits = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--locations" && i + 1 < argc) {
      locations = std::strtoul(argv[++i], nullptr, 10);
      if (locations == 0 || locations > 64) return usage();
    } else if (arg == "--tls") {
      tls = true;
    } else if (arg == "--tls-name" && i + 1 < argc) {
      extra_names.emplace_back(argv[++i]);
    } else if (arg == "--mount-server") {
      with_mount_server = true;
    } else if (arg == "--no-model") {
      with_model = false;
    } else if (arg == "--seed" && i + 1 < argc) {
      seeds.emplace_back(argv[++i]);
    } else if (arg == "--directory-page-size" && i + 1 < argc) {
      directory_page_size = std::strtoul(argv[++i], nullptr, 10);
      if (*directory_page_size == 0) return usage();
    } else if (arg == "--log-refused-commits") {
      log_refused_commits = true;
    } else if (arg == "--max-concurrent-operations" && i + 1 < argc) {
      max_concurrent = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      return usage();
    }
  }

  kelvane_common::async::Runtime runtime({2, 4});
  std::optional<kelvane_common::network::testing::TestCa> ca;
  std::optional<kelvane_common::network::testing::CertifiedKey> identity;
  std::string ca_file;
  if (tls) {
    ca.emplace();
    kelvane_common::network::testing::LeafOptions leaf;
    leaf.dns_names = {TLS_SERVER_NAME, "localhost"};
    leaf.dns_names.insert(leaf.dns_names.end(), extra_names.begin(), extra_names.end());
    leaf.ip_addresses = {"127.0.0.1"};
    identity = ca->issue_leaf(leaf);
    char path[] = "/tmp/tamsel-local-ca-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) {
      std::perror("mkstemp");
      return 1;
    }
    ::close(fd);
    ca_file = path;
    std::ofstream(ca_file) << ca->certificate_pem();
  }

  std::unique_ptr<auth::mount::testing::LocalMountServer> mount_server;
  service::testing::LocalFileServerOptions options;
  options.locations = locations;
  // Nothing reads the records of a server in its own process, and they grow
  // with every request for the life of the process.
  options.record_requests = false;
  options.tls = identity;
  if (with_model) {
    service::testing::FileSystemModelOptions model_options;
    if (directory_page_size) model_options.directory_page_size = *directory_page_size;
    model_options.log_refused_commits = log_refused_commits;
    options.model = std::make_shared<service::testing::FileSystemModel>(model_options);
    std::map<std::string, std::uint64_t> inodes{{"/", 1}};
    for (const auto& spec : seeds) {
      if (!seed(*options.model, inodes, spec)) {
        std::fprintf(stderr, "tamsel_local_file_server: bad --seed '%s'\n", spec.c_str());
        return usage();
      }
    }
  } else if (!seeds.empty() || directory_page_size || log_refused_commits) {
    return usage();
  }
  // Made at the first mount, after the seeds: their inode ids stay put.
  options.name_client_directories = with_model;
  if (max_concurrent) {
    service::testing::MountResponse response;
    response.set_max_concurrent_operations(*max_concurrent);
    options.mount_response = response;
  }
  if (with_mount_server) {
    auth::mount::testing::MountServerOptions mount_options;
    mount_options.tls = identity;
    mount_server = std::make_unique<auth::mount::testing::LocalMountServer>(runtime.executor(), mount_options);
    auto* verifier = mount_server.get();
    options.proof_check = service::testing::grant_proof_check([verifier](const std::string& line) {
      auto grant = auth::mount::decode_endpoint_data(line);
      return grant.has_value() && verifier->verify_signature(*grant);
    });
  }
  auto server = std::make_unique<service::testing::LocalFileServer>(runtime.executor(), options);
  if (mount_server) {
    auth::mount::testing::GrantOptions grant;
    grant.endpoint = "127.0.0.1";
    grant.endpoint_port = std::to_string(server->endpoint(0).port());
    grant.endpoint_server_name = TLS_SERVER_NAME;
    for (std::size_t i = 1; i < locations; ++i) {
      grant.read_endpoints.push_back({"127.0.0.1", std::to_string(server->endpoint(i).port()), TLS_SERVER_NAME});
    }
    mount_server->set_grant(grant);
  }

  for (std::size_t i = 0; i < server->locations(); ++i) {
    std::cout << "file-server " << i << " 127.0.0.1:" << server->endpoint(i).port() << "\n";
  }
  if (mount_server) {
    std::cout << "mount-server " << mount_server->address() << "\n";
    std::cout << "mount-token " << auth::mount::testing::LOCAL_MOUNT_SERVER_TOKEN << "\n";
  }
  if (tls) {
    std::cout << "ca-file " << ca_file << "\n";
    std::cout << "tls-server-name " << TLS_SERVER_NAME << "\n";
  }
  std::cout << "ready" << std::endl;

  // Runs until standard input closes.
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "stats") continue;
    std::cout << "stats mount-connections " << (mount_server ? mount_server->connections() : 0) << " mount-requests "
              << (mount_server ? mount_server->requests().size() : 0) << " file-accepted "
              << server->connections_accepted() << " file-open " << server->open_connections() << std::endl;
  }

  // Connections still open when the runtime stops would leak their tasks.
  server->stop();
  (void)server->wait_until_idle();
  server.reset();
  mount_server.reset();
  runtime.stop();
  if (!ca_file.empty()) std::remove(ca_file.c_str());
  return 0;
}
