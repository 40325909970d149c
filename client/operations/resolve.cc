/*
 * Turns a slash-separated path into an inode by looking each component up in the directory reached
 * so far, starting from the given inode. A symbolic link's target, joined with the components
 * still to come, replaces the path; the walk then restarts at index zero while one link counter
 * carries across every restart.
 */
#include "client/operations/resolve.h"

#include <cstddef>
#include <optional>
#include <utility>

#include "client/operations/file_system.h"
#include "common/tracing/span.h"

namespace tamsel_client::operations {

namespace resolve {

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> components;
  std::size_t start = 0;
  // Uses <= so a piece after the last slash is still read. For "a/", the pieces are "a" and then
  // "" at start 2, after which start reaches 3 and the loop ends. An empty path yields one empty
  // piece and no components.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") components.emplace_back(piece);
    start = end + 1;
  }
  return components;
}

}  // namespace resolve

asio::awaitable<kelvane_common::Result<TamselFileSystem::InodeIdV1, err::FileError>> TamselFileSystem::resolve_path(
    InodeIdV1 start, std::string path, OptionalUser user) const {
  using Kind = err::FileError::Kind;
  using kelvane_common::fail;
  kelvane_common::tracing::ActiveSpan span(
      kelvane_common::tracing::Span::child_of(kelvane_common::tracing::current_span(), "resolve_path"));

  // Never reset when the path is rebuilt, so links met before and after a restart share one limit.
  std::uint32_t symlinks_followed = 0;
  InodeIdV1 current = start;
  std::vector<std::string> components = resolve::split_path(path);
  std::size_t index = 0;
  while (index < components.size()) {
    vfs::InodeType type;
    InodeIdV1 child;
    {
      auto found = co_await lookup_inode(current, kelvane_common::types::DirectoryEntryName::from_text(components[index]),
                                         user);
      if (!found) co_return fail(std::move(found).error());
      auto attributes = found->attributes();
      if (!attributes) co_return fail(err::FileError(Kind::NoSuchFile));
      child = attributes->key();
      type = attributes->read()->inode_type;
    }  // the lookup's references go here, before any further wait

    const bool last = index + 1 == components.size();
    if (type == vfs::InodeType::Directory) {
      current = child;
      ++index;
      continue;
    }
    if (type != vfs::InodeType::Symlink) {
      if (!last) co_return fail(err::FileError(Kind::NotDirectory));
      current = child;
      ++index;
      continue;
    }

    // Incremented before the check: the 40th link brings the count to 40 and passes, and the 41st
    // makes it 41 and fails.
    if (++symlinks_followed > resolve::MAX_SYMLINKS) co_return fail(err::FileError(Kind::TooManySymlinks));
    auto target = co_await readlink(child, user);
    if (!target) co_return fail(std::move(target).error());
    // A relative or empty target leaves current at the directory holding the link, so an empty
    // target continues from there.
    if (!target->empty() && target->front() == '/') current = InodeIdV1::ROOT;
    std::string rest;
    for (std::size_t i = index + 1; i < components.size(); ++i) {
      if (!rest.empty()) rest += '/';
      rest += components[i];
    }
    // For "d/l/x" with l pointing at "m/n", rest is "x" and the new path is "m/n/x", walked from
    // d.
    path = rest.empty() ? std::move(*target) : *target + "/" + rest;
    components = resolve::split_path(path);
    index = 0;
  }
  co_return current;
}

}  // namespace tamsel_client::operations
