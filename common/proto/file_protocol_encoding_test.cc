// Golden encodings of the file-protocol messages: the exact bytes the servers
// see for the shapes this client builds.
#include <gtest/gtest.h>

#include <string>

#include "common/proto/file_protocol.pb.h"

namespace kelvane_common::proto::file_protocol {
namespace {

// Renders each byte as two uppercase hex digits, separated by spaces. For byte 0x3C, c>>4 is 3 and
// gives '3', and c&15 is 12 and gives 'C'. An empty input gives an empty string.
std::string hex(const std::string& bytes) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += DIGITS[c >> 4];
    out += DIGITS[c & 15];
  }
  return out;
}

// Serializes through libprotobuf and checks the length against ByteSizeLong. Each golden string
// therefore also confirms that the size computation agrees with the bytes actually written.
std::string encoded(const google::protobuf::MessageLite& message) {
  std::string out;
  EXPECT_TRUE(message.SerializeToString(&out));
  EXPECT_EQ(out.size(), message.ByteSizeLong());
  return out;
}

TEST(FileProtocolEncoding, EmptyMessagesAndZeroValuesWriteNothing) {
  EXPECT_EQ(hex(encoded(ResponseOperation())), "");
  RequestOperation request;
  request.set_operation_id(0);
  EXPECT_EQ(hex(encoded(request)), "");
}

// A protocol-buffer key is (field << 3) | wire type, written as a varint. From field 16 on the key
// exceeds 127 and takes two bytes: field 16 as a varint gives 128, written 80 01.
TEST(FileProtocolEncoding, TwoByteKeysForFieldsFromSixteen) {
  InodeAttributes attributes;
  attributes.set_semantics(WriteOnly);
  attributes.set_owner_mode(Server);
  attributes.set_subdirectory_delegations(Prohibited);
  attributes.set_ctime_nanos(7);
  EXPECT_EQ(hex(encoded(attributes)), "80 01 07 A0 06 01 A8 06 01 B0 06 01");

  RequestOperation request;
  request.mutable_reserve_inode_ids()->set_count(5);
  EXPECT_EQ(hex(encoded(request)), "E2 12 02 08 05");

  RequestOperation checkin_all;
  checkin_all.mutable_checkin_all_delegations();
  EXPECT_EQ(hex(encoded(checkin_all)), "FA 12 00");

  RequestOperation get_attributes;
  get_attributes.mutable_get_attributes()->mutable_inode_location()->set_inode_id(1);
  EXPECT_EQ(hex(encoded(get_attributes)), "C2 06 04 0A 02 08 01");
}

// Fields with explicit presence are written whenever they are set, even at zero. A negative int64
// takes the full ten varint bytes.
TEST(FileProtocolEncoding, OptionalFieldsAreWrittenWhenSetToZero) {
  InodeAttributes attributes;
  EXPECT_EQ(hex(encoded(attributes)), "");
  attributes.set_rdev(0);
  EXPECT_EQ(hex(encoded(attributes)), "68 00");
  attributes.clear_rdev();
  attributes.set_mtime(-1);
  EXPECT_EQ(hex(encoded(attributes)), "28 FF FF FF FF FF FF FF FF FF 01");
}

TEST(FileProtocolEncoding, MountRequestCarriesFalseMountFlag) {
  RequestOperation request;
  auto* mount = request.mutable_mount_request();
  mount->set_file_system_id(0x10);
  mount->set_protocol_version(2);
  mount->set_client_name("t");
  mount->set_client_version(100);
  mount->set_client_id(1);
  mount->set_hostname("h");
  mount->set_mount_flag(false);
  EXPECT_EQ(hex(encoded(request)),
            "D2 05 10 10 10 18 02 22 01 74 28 64 50 01 5A 01 68 70 00");
}

// As the expected bytes fix, set_attributes is written after the command's link_inode member.
// Filling commands does not set the request_data oneof.
TEST(FileProtocolEncoding, CommitWritesCommandsWithSetAttributesAfterTheCommand) {
  RequestOperation request;
  request.set_operation_id(3);
  request.set_slot(0);
  auto* command = request.add_commands();
  command->add_set_attributes()->set_mode(0);
  command->mutable_link_inode()->set_inode_id(9);
  EXPECT_EQ(hex(encoded(request)), "08 03 20 00 52 0A A2 06 02 08 09 E2 12 02 50 00");
  EXPECT_EQ(request.request_data_case(), RequestOperation::REQUEST_DATA_NOT_SET);
}

}  // namespace
}  // namespace kelvane_common::proto::file_protocol
