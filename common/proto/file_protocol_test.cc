// Decoding edge cases of the response, the status accessors, and the golden
// debug texts of the file-protocol messages.
#include "common/proto/file_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane_common::proto::file_protocol {
namespace {

// Each int is narrowed to uint8_t, so callers can write byte literals such as 0xFF without casts.
// Values above 255 would wrap modulo 256.
std::vector<std::uint8_t> bytes_of(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// Records a test failure with the error text when decoding fails. It then returns an empty
// response, so the calling test keeps running instead of crashing on a missing value.
ResponseOperation decoded(const std::vector<std::uint8_t>& bytes) {
  auto result = decode_response_operation(bytes);
  EXPECT_TRUE(result.has_value()) << result.error().text();
  return result.value_or(ResponseOperation());
}

// An empty span is a valid encoding in which every field reads at its default. Status 0 is
// therefore known and equals Ok, and no oneof member is set.
TEST(FileProtocolDecode, ZeroBytesAreAnEmptyOkResponse) {
  ResponseOperation response = decoded({});
  EXPECT_EQ(response.operation_id(), 0u);
  EXPECT_EQ(known_status(response), Ok);
  EXPECT_FALSE(response.has_error_message());
  EXPECT_EQ(response.delegations_issued_size(), 0);
  EXPECT_EQ(response.hints_size(), 0);
  EXPECT_EQ(response.response_data_case(), ResponseOperation::RESPONSE_DATA_NOT_SET);
}

TEST(FileProtocolDecode, SkippedFieldNumbersReadAsAbsent) {
  // CheckoutInodeSubtreeResponse has no field 1; its inode id is field 2.
  EXPECT_EQ(decoded(bytes_of({0xCA, 0x0C, 0x02, 0x08, 0x05})).checkout_inode_subtree_response().inode_id(), 0u);
  // Only data tagged as field 2 fills inode_id. The preceding case shows that field-1 data is
  // dropped rather than rejected.
  EXPECT_EQ(decoded(bytes_of({0xCA, 0x0C, 0x02, 0x10, 0x05})).checkout_inode_subtree_response().inode_id(), 5u);

  // A hint with field 2 (of any wire type) is a hint without it.
  ResponseOperation hinted = decoded(bytes_of({0x32, 0x05, 0x12, 0x01, 0x61, 0x0A, 0x00}));
  ASSERT_EQ(hinted.hints_size(), 1);
  // The hint keeps its inode location while the field-2 content leaves no trace. Offset and hint
  // print None because neither was present.
  EXPECT_EQ(debug_text(hinted.hints(0)),
            "ResponseHint { inode_location: Some(InodeLocation { inode_id: 0, inode_location: 0 }), offset: None, "
            "hint: None }");
}

TEST(FileProtocolDecode, RepeatedAndSplitFieldsMergeInWireOrder) {
  // The directory page arrives in two pieces with the operation id between
  // them; both entries survive, in wire order.
  ResponseOperation response = decoded(bytes_of({0xBA, 0x06, 0x05, 0x0A, 0x03, 0x0A, 0x01, 0x61,  //
                                                 0x08, 0x07,                                      //
                                                 0xBA, 0x06, 0x07, 0x0A, 0x03, 0x0A, 0x01, 0x62, 0x10, 0x01}));
  // Merging the two pieces concatenates the repeated entries in arrival order rather than
  // replacing the first page. The operation id placed between the pieces is read normally.
  ASSERT_EQ(response.read_directory_response().entries_size(), 2);
  EXPECT_EQ(response.read_directory_response().entries(0).name(), "a");
  EXPECT_EQ(response.read_directory_response().entries(1).name(), "b");
  EXPECT_TRUE(response.read_directory_response().is_truncated());
  EXPECT_EQ(response.operation_id(), 7u);

  // A different variant replaces the first one.
  ResponseOperation replaced = decoded(bytes_of({0xBA, 0x06, 0x02, 0x10, 0x01, 0xD2, 0x0C, 0x02, 0x08, 0x03}));
  // When a different oneof member arrives, the earlier read_directory_response is discarded and
  // only the last member counts.
  EXPECT_EQ(replaced.response_data_case(), ResponseOperation::kCheckinInodeSubtreeResponse);
  EXPECT_EQ(replaced.checkin_inode_subtree_response().inode_id(), 3u);
}

// Runs every case through the raw, known, defaulted and printed views of the status, so the four
// readers are checked against one another.
TEST(FileProtocolStatus, UnknownNumbersStayNumbers) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::int32_t raw;
    const char* text;
  };
  const Case cases[] = {
      {bytes_of({0x10, 0x06}), 6, "NoEntry"},
      {bytes_of({0x10, 0x18}), 24, "Overloaded"},
      {bytes_of({0x10, 0x19}), 25, "25"},
      {bytes_of({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), -1, "-1"},
  };
  for (const auto& c : cases) {
    ResponseOperation response = decoded(c.bytes);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(raw_status(response), c.raw);
    // 0..24 is the range of the 25 known codes. So 25 and -1 must read as unknown, status() must
    // fall back to Ok for them, and their texts must be the bare numbers.
    const bool known = c.raw >= 0 && c.raw <= 24;
    EXPECT_EQ(known_status(response).has_value(), known);
    EXPECT_EQ(status(response), known ? static_cast<ResponseStatus>(c.raw) : Ok);
    EXPECT_EQ(debug_text(response.status()), c.text);
    // The whole-message text must contain the same status text followed by a comma. This shows the
    // message printer uses the enum name or number exactly as debug_text(ResponseStatus) does.
    EXPECT_NE(debug_text(response).find(std::string("status: ") + c.text + ","), std::string::npos);
  }
}

// Fixes the text of a response holding each hint variant. It covers bytes as number lists, an
// escaped quoted string, and message-valued oneof members wrapped as Some(Variant(...)).
TEST(FileProtocolDebugText, ResponseWithHints) {
  ResponseOperation response;
  response.set_operation_id(7);
  response.set_status(NoEntry);
  response.set_error_message("gone \"x\"\n");
  response.add_delegations_issued()->set_inode_id(5);
  auto* data = response.add_hints();
  data->mutable_inode_location()->set_inode_id(9);
  // Offset is set to zero deliberately: as a presence field it still prints Some(0) rather than
  // None.
  data->set_offset(0);
  data->set_file_data("ab");
  auto* attributes = response.add_hints();
  attributes->mutable_inode_location()->set_inode_id(2);
  attributes->mutable_inode_attributes()->mutable_journal_nonce()->set_epoch(1);
  auto* entry = response.add_hints();
  entry->mutable_directory_entries()->set_name("c");

  EXPECT_EQ(debug_text(response),
            "ResponseOperation { operation_id: 7, status: NoEntry, error_message: Some(\"gone \\\"x\\\"\\n\"), "
            "delegations_issued: [Delegation { inode_id: 5 }], hints: ["
            "ResponseHint { inode_location: Some(InodeLocation { inode_id: 9, inode_location: 0 }), offset: Some(0), "
            "hint: Some(FileData([97, 98])) }, "
            "ResponseHint { inode_location: Some(InodeLocation { inode_id: 2, inode_location: 0 }), offset: None, "
            "hint: Some(InodeAttributes(InodeAttributeHint { attributes: None, journal_nonce: Some(JournalNonce { "
            "epoch: 1, nonce: 0 }) })) }, "
            "ResponseHint { inode_location: None, offset: None, hint: Some(DirectoryEntries(DirectoryEntry { name: "
            "[99], offset: None, attributes: None, journal_nonce: None, inode_location: None })) }], "
            "response_data: None }");
}

// Covers a bytes field with a non-ASCII byte, and an octal mode printed in decimal (040755 is
// 16877). It also covers an optional zero rdev printed as Some(0), and an enum number with no name
// printed as 7.
TEST(FileProtocolDebugText, DirectoryEntryInItsOwnFieldOrder) {
  DirectoryEntry entry;
  entry.set_name("a\xFF");
  entry.set_offset(3);
  entry.mutable_inode_location()->set_inode_id(4);
  auto* attributes = entry.mutable_attributes();
  attributes->set_inode_id(4);
  attributes->set_inode_type(Directory);
  attributes->set_ctime(-1);
  attributes->set_mode(040755);
  attributes->set_nlink(2);
  attributes->set_rdev(0);
  auto* backpointer = attributes->add_backpointers();
  backpointer->set_name("a");
  backpointer->set_parent_id(1);
  attributes->add_inlined_xattrs()->set_name("x");
  attributes->set_btime_nanos(9);
  attributes->set_owner_mode(Server);
  attributes->set_subdirectory_delegations(static_cast<SubdirectoryDelegations>(7));

  EXPECT_EQ(debug_text(entry),
            "DirectoryEntry { name: [97, 255], offset: Some(3), attributes: Some(InodeAttributes { inode_id: 4, "
            "inode_type: Directory, size: 0, ctime: -1, mtime: 0, atime: 0, btime: 0, uid: 0, gid: 0, mode: 16877, "
            "nlink: 2, link_target: None, rdev: Some(0), backpointers: [InodeBackpointer { name: [97], parent_id: 1 "
            "}], inlined_xattrs: [InlinedExtendedAttribute { name: [120], value: None }], ctime_nanos: 0, "
            "mtime_nanos: 0, atime_nanos: 0, btime_nanos: 9, semantics: ExclusivelyOwned, owner_mode: Server, "
            "subdirectory_delegations: 7 }), journal_nonce: None, inode_location: Some(InodeLocation { inode_id: 4, "
            "inode_location: 0 }) }");
}

// Unset presence fields inside a command all print None. A oneof set to an empty message prints
// the name twice: once as the variant and once as the field-less message.
TEST(FileProtocolDebugText, RequestsCommandsAndEmptyMessages) {
  RequestOperation commit;
  commit.set_operation_id(1);
  auto* command = commit.add_commands();
  command->mutable_unlink_inode()->set_inode_type(Symlink);
  command->add_set_attributes()->set_set_to_now(3);
  EXPECT_EQ(debug_text(commit),
            "RequestOperation { operation_id: 1, aux_value: None, user: None, slot: None, commands: ["
            "UnconditionalCommand { set_attributes: [SetAttributes { inode_location: None, attributes: None, mode: "
            "None, uid: None, gid: None, size: None, atime: None, mtime: None, atime_nanos: None, mtime_nanos: None, "
            "set_to_now: Some(3) }], command: Some(UnlinkInode(UnlinkInode { inode_location: None, inode_type: "
            "Some(Symlink), parent_location: None, name: [], is_last_link: None })) }], traceparent: None, "
            "request_data: None }");

  RequestOperation checkin_all;
  checkin_all.mutable_checkin_all_delegations();
  EXPECT_EQ(debug_text(checkin_all),
            "RequestOperation { operation_id: 0, aux_value: None, user: None, slot: None, commands: [], traceparent: "
            "None, request_data: Some(CheckinAllDelegations(CheckinAllDelegations)) }");
}

// A non-empty mount server response prints only its length, so the credential never appears in the
// text. The other string fields, even empty ones, still print quoted.
TEST(FileProtocolDebugText, MountRequestHidesTheSignedGrant) {
  MountRequest mount;
  // The redaction counts raw bytes, trailing newline included, which gives the 33 in the expected
  // text.
  mount.set_mount_server_response("{\"Ok\":true,\"Signature\":\"secret\"}\n");
  mount.set_client_name("tamsel-node/0.1");
  mount.set_mount_flag(false);
  const std::string text = debug_text(mount);
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text,
            "MountRequest { mount_server_response: <redacted 33 bytes>, file_system_id: 0, protocol_version: 0, "
            "client_name: \"tamsel-node/0.1\", client_version: 0, client_id: 0, hostname: \"\", client_note: \"\", "
            "mount_option: None, mount_flag: Some(false) }");
}

}  // namespace
}  // namespace kelvane_common::proto::file_protocol
