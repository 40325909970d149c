// FileSystemModel: the in-memory file system behind the local file server,
// answering every request variant the client sends.
//
// One model is shared by every location of a server: location 0 answers
// everything, the read endpoints (1 and up) only leaderless reads (107;
// pings and failure reports are the server's own). The state:
//   - inodes, the root (1) a directory; each with its wire attributes (the
//     backpointers filled from its links when they go out), its bytes
//     (files, sparse: holes read as zeros), its entries (directories), its
//     extended attributes, and the journal nonce of its last change;
//   - a journal (epoch, nonce): every applied change takes the next nonce;
//   - delegations (inode to the client id that holds it), immutable marks,
//     reserved inode ids (never handed out twice), checkpoints.
//
// Directory entries get increasing offsets from 3 as they are linked, so a
// listing in offset order stays stable while a directory changes: a page
// starts at the requested offset, holds at most `directory_page_size`
// entries and, when more follow, says so (`is_truncated`) with the offset
// of the next entry (`next_offset`). Every page carries the directory's
// verifier, which changes with each change of its entries; a later page
// asked with a stale verifier (not 0) is answered `DirectoryModified`, and
// tests can script that status with `DirectoryModifiedRule`s.
//
// Changes: each request (a conditional operation, or one commit message of
// unconditional commands) applies whole or not at all, and an applied one
// takes one journal nonce, given to every inode it touched. A commit needs
// the sending client's delegation on every existing inode a command touches
// (on the inode or a directory above it), nothing of it immutable; a
// conditional change only fails on another client's delegation. Data of a
// `WriteData` is the message's next attachment, checked against its CRC-64
// when the command carries one; zeros it asks for go first.
//
// Bad input (an unknown variant, a missing field, an attachment missing or
// extra, a size or write end beyond the largest file, vfs::MAX_FILE_SIZE, the
// client's own limit) is answered with an error
// status and message, never a crash or an allocation sized by the peer.
//
// Threading: every member is safe from any thread; `handle` runs under the
// model's lock, which is never held while calling out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/service/testing/local_file_server.h"
#include "common/proto/file_protocol.pb.h"

namespace tamsel_client::service::testing {

// The largest read one request may ask for (the client's limit).
inline constexpr std::uint64_t MODEL_MAX_READ_LENGTH = 1048576;
// Longest extended-attribute name and value.
inline constexpr std::size_t MODEL_MAX_XATTR_NAME = 255;
inline constexpr std::size_t MODEL_MAX_XATTR_VALUE = 65536;

struct FileSystemModelOptions {
  std::uint64_t epoch = 1;
  // Entries per directory page (at least 1).
  std::size_t directory_page_size = 64;
  // Listing entries carry the child's attributes and nonce.
  bool readdir_attributes = true;
  // Pages from offset 0 start with "." (offset 1) and ".." (offset 2).
  bool dot_entries = false;
  // A LookupResponse carries the child's attributes and nonce.
  bool lookup_attributes = true;
  // A lookup also pushes the child's attributes as a hint.
  bool lookup_attribute_hint = false;
  // A read also pushes up to this many following bytes as a file-data hint.
  std::uint64_t read_ahead = 0;
  // The first inode id handed out by reservations and by the seeding calls.
  std::uint64_t first_free_inode = 2;
  // Each subdirectory adds a link to its parent. Off: a directory keeps two
  // links whatever it holds, as the client counts them.
  bool count_subdirectory_links = false;
  // Each refused commit prints a line to standard error (client, status and
  // reason), for tracing a workload's first refusal.
  bool log_refused_commits = false;
};

// Answers `DirectoryModified` to matching directory reads, `times` times.
struct DirectoryModifiedRule {
  std::optional<std::uint64_t> directory;  // any directory when absent
  std::optional<std::uint64_t> offset;     // requests from this offset
  std::optional<std::uint64_t> verifier;   // requests carrying this verifier
  std::size_t times = 1;
};

// A copy of one inode, for tests.
struct ModelInode {
  kelvane_common::proto::file_protocol::InodeAttributes attributes;  // backpointers filled in
  std::string bytes;                                                // files: [0, size)
  std::vector<std::pair<std::string, std::uint64_t>> entries;       // directories, in listing order
  std::map<std::string, std::optional<std::string>> xattrs;
  kelvane_common::proto::file_protocol::JournalNonce nonce;
};

struct ModelCheckpoint {
  std::string name;
  std::string uuid;
  kelvane_common::proto::file_protocol::JournalNonce position;
};

class FileSystemModel {
 public:
  explicit FileSystemModel(FileSystemModelOptions options = {});
  ~FileSystemModel();
  FileSystemModel(const FileSystemModel&) = delete;
  FileSystemModel& operator=(const FileSystemModel&) = delete;

  // The request variants the model answers (commits are REQUEST_DATA_NOT_SET).
  [[nodiscard]] static std::vector<RequestCase> served_variants();

  // The reply to one request message (the server sets its operation id).
  [[nodiscard]] Reply handle(const RequestOperation& request, const RequestContext& context);

  // Knobs; they take effect for the next request.
  void set_options(FileSystemModelOptions options);
  [[nodiscard]] FileSystemModelOptions options() const;
  void add_directory_modified(DirectoryModifiedRule rule);

  // Seeding, as applied changes (each takes a journal nonce). They return
  // the new inode id; a failure is a broken invariant of the test.
  std::uint64_t make_directory(std::uint64_t parent, const std::string& name);
  std::uint64_t make_file(std::uint64_t parent, const std::string& name, const std::string& contents = {});
  // Empty files under `names`, in order, as one applied change (one journal
  // nonce for all): the parent is saved for undo once, not once a file, so
  // a large directory seeds in N log N time.
  std::vector<std::uint64_t> make_files(std::uint64_t parent, const std::vector<std::string>& names);
  std::uint64_t make_symlink(std::uint64_t parent, const std::string& name, const std::string& target);
  // Another hard link of an existing inode.
  void make_link(std::uint64_t parent, const std::string& name, std::uint64_t inode);
  // One name removed, as another client's committed unlink removes it (a
  // link of a file, or an empty directory).
  void remove_name(std::uint64_t parent, const std::string& name);
  void set_xattr(std::uint64_t inode, const std::string& name, const std::string& value);
  // The directory of `client_id`, ".clients/<client id>", made on first use
  // and delegated to that client, as a server names it at mount.
  std::uint64_t client_directory(std::uint64_t client_id);

  // Observers.
  [[nodiscard]] std::optional<ModelInode> inode(std::uint64_t id) const;
  [[nodiscard]] std::size_t inode_count() const;
  // (inode, client id) of every delegation, by inode.
  [[nodiscard]] std::vector<std::pair<std::uint64_t, std::uint64_t>> delegations() const;
  [[nodiscard]] kelvane_common::proto::file_protocol::JournalNonce journal_position() const;
  // Roots of immutable subtrees, by inode id (the order every listing uses).
  [[nodiscard]] std::vector<std::uint64_t> immutable_subtrees() const;
  [[nodiscard]] std::vector<ModelCheckpoint> checkpoints() const;
  // Requests of this variant the model answered (replays and faulted
  // messages never reach it).
  [[nodiscard]] std::size_t requests(RequestCase variant) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tamsel_client::service::testing
