/*
 * Makes the client's two STS calls and reads their XML answers. client_endpoint picks the base URL
 * from the environment or the region. get_caller_identity presigns a GET with SigV4, while
 * assume_role_with_web_identity POSTs a form body with no signature. Both cap the answer size,
 * turn a non-200 status into a Service error through error_from_response, and hand a 200 body to
 * the matching parser. The parsers share parse_document and child, which compare element names
 * after removing any namespace prefix. Each XMLDocument must outlive the element pointers taken
 * from it.
 */
#include "client/auth/iam/sts_client.h"

#include <fmt/format.h>
#include <tinyxml2.h>

#include "client/auth/iam/http.h"
#include "client/auth/iam/sigv4.h"
#include "common/time/clock.h"

namespace tamsel_client::auth::iam::sts {

namespace {

using kelvane_common::fail;

// Cap on an STS answer body, given to http_send as max_body_bytes by both calls: 256 * 1024 =
// 262144 bytes.
constexpr std::size_t MAX_STS_ANSWER_BYTES = 256 * 1024;

// Finds a child element by its local name, ignoring any namespace prefix.
const tinyxml2::XMLElement* child(const tinyxml2::XMLElement* parent, std::string_view name) {
  // A null parent yields null, so callers can chain lookups such as child(child(root, A), B) and
  // test only the final result.
  if (parent == nullptr) return nullptr;
  // Only direct children are searched, and the first match in document order wins. For "sts:Arn",
  // the text after the first colon, "Arn", is what gets compared.
  for (auto* element = parent->FirstChildElement(); element != nullptr; element = element->NextSiblingElement()) {
    std::string_view element_name = element->Name();
    const auto colon = element_name.find(':');
    if (colon != std::string_view::npos) element_name.remove_prefix(colon + 1);
    if (element_name == name) return element;
  }
  return nullptr;
}

// Returns nothing when the child is missing or GetText finds no text in it, as with an empty
// <Arn/>.
std::optional<std::string> child_text(const tinyxml2::XMLElement* parent, std::string_view name) {
  const auto* element = child(parent, name);
  if (element == nullptr || element->GetText() == nullptr) return std::nullopt;
  return std::string(element->GetText());
}

// Parses into the caller's document and returns its root when the root's local name equals
// root_name. The returned pointer is valid only while document lives.
kelvane_common::Result<const tinyxml2::XMLElement*, AwsError> parse_document(tinyxml2::XMLDocument& document,
                                                                             std::string_view xml,
                                                                             std::string_view root_name) {
  // Parse is given an explicit length, so xml need not be NUL-terminated.
  if (document.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) {
    return fail(aws_error(AwsErrorKind::Response,
                          fmt::format("the {} answer is not well-formed XML: {}", root_name, document.ErrorName())));
  }
  const tinyxml2::XMLElement* root = document.RootElement();
  // A missing root is treated as the empty name, which never equals a root_name.
  std::string_view name = root != nullptr ? root->Name() : "";
  const auto colon = name.find(':');
  if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
  if (name != root_name) {
    return fail(aws_error(AwsErrorKind::Response, fmt::format("the answer's root element is not {}", root_name)));
  }
  return root;
}

}  // namespace

// AWS_ENDPOINT_URL_STS is checked before AWS_ENDPOINT_URL. The first one that is set is used even
// if it does not parse, and the call then fails instead of falling back.
kelvane_common::Result<std::string, AwsError> client_endpoint(const EnvSource& env,
                                                              const std::optional<std::string>& region) {
  for (const char* variable : {"AWS_ENDPOINT_URL_STS", "AWS_ENDPOINT_URL"}) {
    if (auto configured = env.get(variable)) {
      auto url = parse_url(*configured);
      if (!url) {
        return fail(aws_error(AwsErrorKind::InvalidConfiguration,
                              std::string(variable) + " is not a usable URL: " + url.error()));
      }
      std::string base = url->origin() + url->path;
      while (!base.empty() && base.back() == '/') base.pop_back();
      return base;
    }
  }
  if (!region) return std::string("https://sts.amazonaws.com");
  return "https://sts." + *region + ".amazonaws.com";
}

kelvane_common::Result<std::optional<std::string>, AwsError> get_caller_identity(const EnvSource& env,
                                                                                 const std::string& region,
                                                                                 const Credentials& credentials) {
  auto endpoint = client_endpoint(env, region);
  if (!endpoint) return fail(endpoint.error());
  // The endpoint string is parsed again to split it into the scheme, authority and path that the
  // presigner needs.
  auto url = parse_url(*endpoint);
  if (!url) return fail(aws_error(AwsErrorKind::InvalidConfiguration, "the STS endpoint is unusable: " + url.error()));

  sigv4::PresignRequest presign;
  presign.scheme = url->scheme;
  presign.host = url->authority();
  // A base with no path is signed as "/", the root target the request is sent to.
  presign.path = url->path.empty() ? "/" : url->path;
  // Only the action and API version go in the query here; presign_url adds the X-Amz-* parameters,
  // among them the security token and signature that the test looks for.
  presign.query = {{"Action", "GetCallerIdentity"}, {"Version", "2011-06-15"}};
  presign.region = region;
  presign.service = "sts";
  presign.time = kelvane_common::time::system_now();
  auto signed_url = sigv4::presign_url(presign, credentials);
  if (!signed_url) return fail(signed_url.error());

  HttpRequest request;
  request.url = std::move(*signed_url);
  request.max_body_bytes = MAX_STS_ANSWER_BYTES;
  // The request keeps its default method, which the test observes as GET. The signature travels in
  // the query, not in headers.
  auto response = http_send(request);
  if (!response) return fail(response.error().wrap(AwsErrorKind::Transport, "GetCallerIdentity was not answered"));
  if (response->status != 200) return fail(error_from_response("GetCallerIdentity", response->status, response->body));
  // A 200 answer whose result lacks Arn still succeeds, with an empty optional.
  return parse_get_caller_identity_response(response->body);
}

// Sends the role, session name and token as a form-encoded POST with no signature, so no prior
// credentials are needed.
kelvane_common::Result<Credentials, AwsError> assume_role_with_web_identity(const EnvSource& env,
                                                                            const std::optional<std::string>& region,
                                                                            const WebIdentityRequest& call) {
  auto endpoint = client_endpoint(env, region);
  if (!endpoint) return fail(endpoint.error());
  HttpRequest request;
  request.method = "POST";
  request.url = *endpoint + "/";
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  request.body = form_encode({{"Action", "AssumeRoleWithWebIdentity"},
                              {"Version", "2011-06-15"},
                              {"RoleArn", call.role_arn},
                              {"RoleSessionName", call.role_session_name},
                              {"WebIdentityToken", call.web_identity_token}});
  request.max_body_bytes = MAX_STS_ANSWER_BYTES;
  auto response = http_send(request);
  if (!response) {
    return fail(response.error().wrap(AwsErrorKind::Transport, "AssumeRoleWithWebIdentity was not answered"));
  }
  if (response->status != 200) {
    return fail(error_from_response("AssumeRoleWithWebIdentity", response->status, response->body));
  }
  return parse_assume_role_with_web_identity_response(response->body);
}

// Fails when the XML is malformed, has another root, or lacks GetCallerIdentityResult. A result
// without Arn is success with no value.
kelvane_common::Result<std::optional<std::string>, AwsError> parse_get_caller_identity_response(std::string_view xml) {
  tinyxml2::XMLDocument document;
  auto root = parse_document(document, xml, "GetCallerIdentityResponse");
  if (!root) return fail(root.error());
  const auto* result = child(*root, "GetCallerIdentityResult");
  if (result == nullptr) {
    return fail(aws_error(AwsErrorKind::Response, "the GetCallerIdentity answer has no GetCallerIdentityResult"));
  }
  return child_text(result, "Arn");
}

kelvane_common::Result<Credentials, AwsError> parse_assume_role_with_web_identity_response(std::string_view xml) {
  tinyxml2::XMLDocument document;
  auto root = parse_document(document, xml, "AssumeRoleWithWebIdentityResponse");
  if (!root) return fail(root.error());
  const auto* result = child(*root, "AssumeRoleWithWebIdentityResult");
  // If the result element is missing, child returns null here too, so the single check below
  // covers both elements.
  const auto* credentials = child(result, "Credentials");
  if (credentials == nullptr) {
    return fail(aws_error(AwsErrorKind::Response, "the AssumeRoleWithWebIdentity answer has no Credentials"));
  }
  Credentials out;
  out.provider_name = "WebIdentityToken";
  auto access_key_id = child_text(credentials, "AccessKeyId");
  auto secret_access_key = child_text(credentials, "SecretAccessKey");
  if (!access_key_id || !secret_access_key) {
    return fail(
        aws_error(AwsErrorKind::Response, "the AssumeRoleWithWebIdentity answer lacks AccessKeyId or SecretAccessKey"));
  }
  out.access_key_id = std::move(*access_key_id);
  out.secret_access_key = std::move(*secret_access_key);
  // SessionToken is optional and stays empty when absent.
  out.session_token = child_text(credentials, "SessionToken");
  // Expiration is optional, but when present it must parse as RFC 3339. The tests expect years
  // 1015 and 2300 to be rejected here as well.
  if (auto expiration = child_text(credentials, "Expiration")) {
    out.expiry = parse_rfc3339(*expiration);
    if (!out.expiry) {
      return fail(aws_error(AwsErrorKind::Response, "the AssumeRoleWithWebIdentity answer has a malformed Expiration"));
    }
  }
  return out;
}

// Builds a Service error naming the operation and status. When the body is XML with an Error
// element, taken either as a child of the root or as the root itself, "Code: Message" is added as
// a cause. Any other body adds nothing.
AwsError error_from_response(std::string_view operation, long status, std::string_view body) {
  std::string detail;
  tinyxml2::XMLDocument document;
  if (document.Parse(body.data(), body.size()) == tinyxml2::XML_SUCCESS && document.RootElement() != nullptr) {
    const tinyxml2::XMLElement* error = child(document.RootElement(), "Error");
    // This root-name check compares the full name, without removing a namespace prefix.
    if (error == nullptr && std::string_view(document.RootElement()->Name()) == "Error") error = document.RootElement();
    if (error != nullptr) {
      auto code = child_text(error, "Code");
      auto message = child_text(error, "Message");
      if (code) detail = *code;
      // With only a Message, the detail is that message alone, with no leading separator.
      if (message) detail += (detail.empty() ? "" : ": ") + *message;
    }
  }
  // The peer chooses this text: keep it to a sane length.
  constexpr std::size_t MAX_DETAIL_BYTES = 512;
  // Longer detail is cut to its first 512 bytes plus "...", 515 bytes in all.
  if (detail.size() > MAX_DETAIL_BYTES) detail = detail.substr(0, MAX_DETAIL_BYTES) + "...";
  AwsError out = aws_error(AwsErrorKind::Service, fmt::format("{} failed with HTTP status {}", operation, status));
  if (!detail.empty()) out.causes.push_back(std::move(detail));
  return out;
}

}  // namespace tamsel_client::auth::iam::sts
