// The cloud IoT API client of the debugger: signed HTTPS requests in the cloud SDK's common
// request form, made with temporary (STS) credentials.
//
// Requests are POSTs whose parameters travel in the query, signed with HMAC-SHA1 over the
// canonical parameter text; the access key secret only keys the signature and is never sent
// nor logged. Only https:// endpoints are accepted; the server's certificate is checked
// against the system's trust store, to which a setting may add the certificates of one PEM
// file (a local test server's CA).
#ifndef REGSCOPE_COMMON_CLOUD_API_H
#define REGSCOPE_COMMON_CLOUD_API_H

#include <map>
#include <string>

#include "common/error.h"

namespace regscope::common {

struct StsCredential {
  std::string accessKeyId;
  std::string accessKeySecret;
  std::string securityToken;
};

// Where the API of each region answers; set at start from the command line.
struct CloudApiSettings {
  // Region -> "https://host[:port]" (a path is allowed). Only "cn-shanghai" and "cn-daily" are
  // regions of this tool.
  std::map<std::string, std::string> endpoints;
  // PEM file whose certificates are trusted besides the system's; empty for none.
  std::string extra_ca_file;
  long timeout_ms = 10000;
};

struct NimbraHandler {
  std::string region;
  std::string endpoint;
  StsCredential credential;
  CloudApiSettings settings;
};

// Errors: 100002 "Region <r> is not supported in this tool." for another region; 100002 when
// the region has no https endpoint set.
Error NewNimbraHandlerWithStsToken(const std::string& region, const StsCredential& credential,
                                   const CloudApiSettings& settings, NimbraHandler& out);

// Calls `action` with `params` (besides "RegionId" = the handler's region). The raw answer
// body comes back in `body`; a failure (transport, TLS, HTTP status >= 400) is 100009 with the
// client's error text.
Error CallNimbra(const NimbraHandler& handler, const std::string& action,
                 const std::map<std::string, std::string>& params, std::string& body);

// The pieces of the signature, exposed for tests.
std::string PercentEncode(const std::string& text);
// "POST&%2F&" + encoded canonical query, signed with secret + "&", Base64.
std::string SignParameters(const std::map<std::string, std::string>& params,
                           const std::string& secret);

}  // namespace regscope::common

#endif
