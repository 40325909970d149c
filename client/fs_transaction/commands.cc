/*
 * Implements the out-of-line parts of the five command payloads: the effects each adds to a
 * transaction's set, its protobuf form for a commit, and its debug text.
 * FileSystemCommand::into_wire dispatches on the payload variant and folds every payload's result
 * into one WireCommand. debug_text wraps the payload's own text in a tuple named by the variant's
 * index. Write payloads have no wire form and end as a broken invariant.
 */
#include "client/fs_transaction/commands.h"

#include "common/debug/debug_text.h"
#include "common/log/log.h"

namespace tamsel_client::operations {

namespace {

using kelvane_common::debug::Record;
using kelvane_common::debug::Tuple;

const char* bool_text(bool value) { return value ? "true" : "false"; }

// The number from vfs::to_wire is cast straight to the protocol enum, so the two numberings must
// agree.
wire::InodeType type_to_wire(vfs::InodeType type) { return static_cast<wire::InodeType>(vfs::to_wire(type)); }

// An absent value renders through debug::optional's empty form; a present one is shown as a byte
// string over its raw bytes.
std::string value_debug_text(const std::optional<kelvane_common::bytes::SharedBytes>& value) {
  return kelvane_common::debug::optional(value, [](const kelvane_common::bytes::SharedBytes& bytes) {
    auto span = bytes.as_span();
    return kelvane_common::debug::byte_string(
        std::string_view(reinterpret_cast<const char*>(span.data()), span.size()));
  });
}

}  // namespace

std::string TransactionEffect::debug_text() const {
  // One case per Kind: the inode effects print only the id, while StrongEntry prints the directory
  // and name as a pair.
  switch (kind_) {
    case Kind::StrongInode:
      return Tuple("StrongInode").item(inode_id_.debug_text()).finish();
    case Kind::WeakInode:
      return Tuple("WeakInode").item(inode_id_.debug_text()).finish();
    case Kind::StrongEntry:
      return Tuple("StrongEntry")
          .item(kelvane_common::debug::pair(inode_id_.debug_text(), name_.debug_text()))
          .finish();
  }
  // Reached only if kind_ holds a value outside the enum; the text is then empty.
  return "";
}

// --- Unlink ----------------------------------------------------------------

namespace unlink {

// The parent directory is only a weak inode effect, while the unlinked inode and the (parent,
// name) entry are strong.
void UnlinkInode::add_transaction_effects(TransactionEffects& effects) const {
  effects.insert(TransactionEffect::weak_inode(parent_inode_id));
  effects.insert(TransactionEffect::strong_inode(inode_id));
  effects.insert(TransactionEffect::strong_entry(parent_inode_id, name));
}

kelvane_common::Result<wire::UnlinkInode, err::FileError> UnlinkInode::into_wire() const {
  KELVANE_LOG_TRACE("tamsel_client::operations::unlink",
                    "Converting UnlinkInode command for parent_id={}, inode_id={}, name={}",
                    parent_inode_id.to_string(), inode_id.to_string(), name.debug_text());
  wire::UnlinkInode out;
  *out.mutable_inode_location() = detail::location_of(inode_id);
  out.set_inode_type(type_to_wire(inode_type));
  *out.mutable_parent_location() = detail::location_of(parent_inode_id);
  // The name's bytes are copied into the proto string as they are, with no conversion.
  out.set_name(std::string(name.bytes()));
  out.set_is_last_link(is_last_link);
  return out;
}

std::string UnlinkInode::debug_text() const {
  return Record("UnlinkInode")
      .field("inode_id", inode_id.debug_text())
      .field("inode_type", vfs::debug_text(inode_type))
      .field("parent_inode_id", parent_inode_id.debug_text())
      .field("name", name.debug_text())
      .field("is_last_link", bool_text(is_last_link))
      .finish();
}

}  // namespace unlink

// --- Rename ----------------------------------------------------------------

namespace rename {

std::string ClobberedInodeDetails::debug_text() const {
  return Record("ClobberedInodeDetails")
      .field("inode_id", inode_id.debug_text())
      .field("inode_type", vfs::debug_text(inode_type))
      .field("is_final_link", bool_text(is_final_link))
      .finish();
}

// A rename of "a" to "b" inside directory 1 for inode 5 yields StrongInode(1), StrongInode(5),
// StrongEntry(1, a) and StrongEntry(1, b): four effects, because the set merges the repeated
// parent.
void RenameEntry::add_transaction_effects(TransactionEffects& effects) const {
  effects.insert(TransactionEffect::strong_inode(old_parent_id));
  effects.insert(TransactionEffect::strong_inode(new_parent_id));
  effects.insert(TransactionEffect::strong_inode(child_inode_id));
  effects.insert(TransactionEffect::strong_entry(old_parent_id, old_name));
  effects.insert(TransactionEffect::strong_entry(new_parent_id, new_name));
  // A replaced target inode is strong too, whether or not this was its final link.
  if (clobbered) effects.insert(TransactionEffect::strong_inode(clobbered->inode_id));
}

kelvane_common::Result<wire::RenameInode, err::FileError> RenameEntry::into_wire() const {
  KELVANE_LOG_TRACE(
      "tamsel_client::operations::rename",
      "Converting Rename command for old_parent_id={}, old_name={}, new_parent_id={}, new_name={}, "
      "child_inode_id={}, child_inode_type={}, clobbered={}",
      old_parent_id.to_string(), old_name.debug_text(), new_parent_id.to_string(), new_name.debug_text(),
      child_inode_id.to_string(), vfs::debug_text(child_inode_type),
      kelvane_common::debug::optional(clobbered, [](const ClobberedInodeDetails& c) { return c.debug_text(); }));
  wire::RenameInode out;
  *out.mutable_inode_location() = detail::location_of(child_inode_id);
  out.set_inode_type(type_to_wire(child_inode_type));
  *out.mutable_old_parent_location() = detail::location_of(old_parent_id);
  out.set_old_name(std::string(old_name.bytes()));
  *out.mutable_new_parent_location() = detail::location_of(new_parent_id);
  out.set_new_name(std::string(new_name.bytes()));
  if (clobbered) {
    // Checked only when something is clobbered: a clobbered id equal to the moving inode's aborts
    // the conversion.
    KELVANE_ENSURE(clobbered->inode_id != child_inode_id,
                   "Attempted to rename an inode over itself, this should not be possible");
    *out.mutable_clobbered_location() = detail::location_of(clobbered->inode_id);
    out.set_clobbered_inode_type(type_to_wire(clobbered->inode_type));
    out.set_clobbered_is_final_link(clobbered->is_final_link);
  }
  // Rename flags are always sent as zero.
  out.set_rename_flags(0);
  return out;
}

std::string RenameEntry::debug_text() const {
  return Record("RenameEntry")
      .field("child_inode_id", child_inode_id.debug_text())
      .field("child_inode_type", vfs::debug_text(child_inode_type))
      .field("old_parent_id", old_parent_id.debug_text())
      .field("old_name", old_name.debug_text())
      .field("new_parent_id", new_parent_id.debug_text())
      .field("new_name", new_name.debug_text())
      .field("clobbered",
             kelvane_common::debug::optional(clobbered, [](const ClobberedInodeDetails& c) { return c.debug_text(); }))
      .finish();
}

}  // namespace rename

// --- Link ------------------------------------------------------------------

namespace link {

void LinkOperation::add_transaction_effects(TransactionEffects& effects) const {
  effects.insert(TransactionEffect::weak_inode(parent_id));
  effects.insert(TransactionEffect::strong_inode(target_inode_id));
  effects.insert(TransactionEffect::strong_entry(parent_id, name));
}

kelvane_common::Result<wire::LinkInode, err::FileError> LinkOperation::into_wire() const {
  KELVANE_LOG_TRACE("tamsel_client::operations::link",
                    "Converting LinkInode command for inode_id={}, parent_id={}, name={}, inode_type={}",
                    target_inode_id.to_string(), parent_id.to_string(), name.debug_text(), vfs::debug_text(inode_type));
  wire::LinkInode out;
  // Unlike the other commands, the link target goes out as a bare inode id, not as a location.
  out.set_inode_id(target_inode_id.value());
  *out.mutable_parent_location() = detail::location_of(parent_id);
  out.set_name(std::string(name.bytes()));
  out.set_is_create(is_create);
  out.set_inode_type(type_to_wire(inode_type));
  return out;
}

std::string LinkOperation::debug_text() const {
  return Record("LinkOperation")
      .field("parent_id", parent_id.debug_text())
      .field("name", name.debug_text())
      .field("target_inode_id", target_inode_id.debug_text())
      .field("is_create", bool_text(is_create))
      .field("inode_type", vfs::debug_text(inode_type))
      .finish();
}

}  // namespace link

// --- Write -----------------------------------------------------------------

namespace write {

void WriteFileData::add_transaction_effects(TransactionEffects& effects) const {
  effects.insert(TransactionEffect::strong_inode(inode_id));
}

kelvane_common::Result<std::monostate, err::FileError> WriteFileData::into_wire() const {
  // Never returns a value; FileSystemCommand::into_wire also treats a monostate result as a broken
  // invariant.
  kelvane_common::error::broken_invariant("WriteFileData is not serializable");
}

std::string WriteFileData::debug_text() const {
  // Only the length is printed.
  return Record("WriteFileData").field("inode_id", inode_id.debug_text()).field("data_len", data_len).finish();
}

}  // namespace write

// --- SetExtendedAttribute ---------------------------------------------------

namespace setxattr {

void SetExtendedAttribute::add_transaction_effects(TransactionEffects& effects) const {
  // Only the inode is an effect, not the attribute name, so two attribute changes on one inode
  // share a StrongInode effect whatever their names.
  effects.insert(TransactionEffect::strong_inode(inode_id));
}

kelvane_common::Result<ExtendedAttributeWire, err::FileError> SetExtendedAttribute::into_wire() const {
  constexpr const char* target = "tamsel_client::operations::setxattr";
  // The inode type's wire number goes out as the attribute mode on both the set and the remove
  // message.
  const auto mode = static_cast<std::uint32_t>(vfs::to_wire(inode_type));
  // A present value, even an empty one, becomes SetExtendedAttribute; only an absent value becomes
  // RemoveExtendedAttribute.
  if (value) {
    KELVANE_LOG_TRACE(target, "Converting SetExtendedAttribute command for inode_id={}, name={}, value_len={}",
                      inode_id.to_string(), kelvane_common::debug::lossy_utf8(name), value->size());
    wire::SetExtendedAttribute out;
    *out.mutable_inode_location() = detail::location_of(inode_id);
    auto* attribute = out.mutable_attribute();
    attribute->set_name(name);
    auto bytes = value->as_span();
    attribute->set_value(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // Attribute flags are always zero.
    out.set_attribute_flags(0);
    out.set_attribute_mode(mode);
    return ExtendedAttributeWire(std::move(out));
  }
  KELVANE_LOG_TRACE(target, "Converting RemoveExtendedAttribute command for inode_id={}, name={}", inode_id.to_string(),
                    kelvane_common::debug::quoted(name));
  wire::RemoveExtendedAttribute out;
  *out.mutable_inode_location() = detail::location_of(inode_id);
  out.set_name(name);
  out.set_attribute_mode(mode);
  return ExtendedAttributeWire(std::move(out));
}

std::string SetExtendedAttribute::debug_text() const {
  return Record("SetExtendedAttribute")
      .field("inode_id", inode_id.debug_text())
      .field("inode_type", vfs::debug_text(inode_type))
      .field("name", kelvane_common::debug::byte_list(name))
      .field("value", value_debug_text(value))
      .finish();
}

}  // namespace setxattr

// --- FileSystemCommand ------------------------------------------------------

kelvane_common::Result<WireCommand, err::FileError> FileSystemCommand::into_wire() const {
  // Each instantiation of the lambda converts one payload type and returns the shared Result type,
  // so std::visit has a single return type.
  return std::visit(
      [](const auto& payload) -> kelvane_common::Result<WireCommand, err::FileError> {
        auto converted = payload.into_wire();
        // A payload's conversion error is passed on unchanged.
        if (!converted) return kelvane_common::fail(std::move(converted).error());
        using T = std::decay_t<decltype(*converted)>;
        // A monostate result can come only from WriteFileData, so this branch is a broken
        // invariant.
        if constexpr (std::is_same_v<T, std::monostate>) {
          kelvane_common::error::broken_invariant("WriteFileData is not serializable");
        } else if constexpr (std::is_same_v<T, setxattr::ExtendedAttributeWire>) {
          // The inner visit unwraps the set-or-remove variant, so the chosen message becomes its
          // own WireCommand alternative instead of a nested variant.
          return std::visit([](auto&& message) { return WireCommand(std::move(message)); }, std::move(*converted));
        } else {
          // Unlink, rename and link messages each map directly to their own WireCommand
          // alternative.
          return WireCommand(std::move(*converted));
        }
      },
      payload_);
}

std::string FileSystemCommand::debug_text() const {
  // Indexed by payload_.index(), so the names must follow Payload's order: index 3 is Write.
  // Adding or reordering an alternative without changing this list mislabels commands or reads
  // past the array.
  static constexpr const char* NAMES[] = {"Unlink", "Rename", "Link", "Write", "SetExtendedAttribute"};
  return Tuple(NAMES[payload_.index()])
      .item(std::visit([](const auto& p) { return p.debug_text(); }, payload_))
      .finish();
}

}  // namespace tamsel_client::operations
