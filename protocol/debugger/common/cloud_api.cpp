/*
 * Turns an action and its parameters into a signed HTTPS POST and hands back the raw answer body.
 * NewNimbraHandlerWithStsToken checks region and endpoint and fills the handler; CallNimbra takes
 * that handler, adds the protocol's own parameters to a sorted map, signs the map and sends the
 * same map as the URL's query. Signing and sending share one text form, so they cannot differ in
 * order or escaping. Each call uses its own curl handle; only libcurl's global set-up is shared.
 */
#include "cloud_api.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <time.h>

#include <memory>

#include "common/log.h"
#include "corvex/random.h"

namespace regscope::common {

namespace {

constexpr char kApiVersion[] = "2018-01-20";

// The signature covers this text and the URL carries it, so both must be built here. For example
// {b: "2", a: "1 x"} gives a=1%20x&b=2.
std::string canonical_query(const std::map<std::string, std::string>& params) {
  std::string q;
  for (const auto& kv : params) {  // std::map keeps the keys sorted.
    if (!q.empty()) q += '&';
    q += PercentEncode(kv.first) + "=" + PercentEncode(kv.second);
  }
  return q;
}

// The format ends in a literal Z, which means UTC, hence gmtime_r and not localtime_r.
std::string utc_timestamp() {
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Turns 16 random bytes into 32 hex digits, high half first, so 0xA7 gives "a7". On false, `out`
// is left as it was.
bool nonce(std::string& out) {
  unsigned char b[16];
  if (corvex_random_bytes(b, sizeof b) != 0) return false;
  static const char kHex[] = "0123456789abcdef";
  out.clear();
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return true;
}

// libcurl may deliver one body in several pieces, so each is appended. Returning any other number
// than the bytes offered would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Adds the certificates of the extra CA file to the context's store, which libcurl has
// already filled from the system's trust store.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
  const std::string* file = static_cast<const std::string*>(user);
  BIO* bio = BIO_new_file(file->c_str(), "r");
  if (!bio) return CURLE_SSL_CACERT_BADFILE;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    // The store holds its own reference to an added certificate, so the one from the PEM reader is
    // released here in either case.
    X509_free(cert);
  }
  BIO_free(bio);
  // A file that adds no certificate fails the connection instead of going on with the system's
  // store alone.
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

std::string PercentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: with a signed char, a byte from 0x80 up would give a negative
  // index into kHex. The UTF-8 bytes C3 A9 become %C3%A9.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string SignParameters(const std::map<std::string, std::string>& params,
                           const std::string& secret) {
  // The query is already encoded and gets encoded once more as a whole, so a=1%20x enters the
  // signed text as a%3D1%2520x.
  const std::string to_sign =
      "POST&" + PercentEncode("/") + "&" + PercentEncode(canonical_query(params));
  const std::string key = secret + "&";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (!HMAC(EVP_sha1(), key.data(), int(key.size()),
            reinterpret_cast<const unsigned char*>(to_sign.data()), to_sign.size(), mac,
            &mac_len)) {
    // An empty string stands for failure; CallNimbra tests for it before it builds the URL.
    return std::string();
  }
  // Base64 makes 4 characters of every 3 bytes begun, plus the NUL that EVP_EncodeBlock writes but
  // does not count. SHA-1's 20 bytes give 4 * 7 = 28 characters.
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, mac, int(mac_len));
  return std::string(reinterpret_cast<char*>(b64), size_t(n));
}

Error NewNimbraHandlerWithStsToken(const std::string& region, const StsCredential& credential,
                                   const CloudApiSettings& settings, NimbraHandler& out) {
  if (region != "cn-shanghai" && region != "cn-daily") {
    const std::string message = "Region " + region + " is not supported in this tool.";
    RS_WARN("%s", message.c_str());
    return Error(kCodeInvalid, message);
  }
  auto it = settings.endpoints.find(region);
  // The prefix test is case-sensitive, and an endpoint shorter than 8 characters simply compares
  // unequal. `out` is written only after both checks have passed.
  if (it == settings.endpoints.end() || it->second.compare(0, 8, "https://") != 0) {
    return Error(kCodeInvalid, "No https endpoint is set for region " + region + ".");
  }
  out.region = region;
  out.endpoint = it->second;
  out.credential = credential;
  out.settings = settings;
  return Error();
}

Error CallNimbra(const NimbraHandler& handler, const std::string& action,
                 const std::map<std::string, std::string>& params, std::string& body) {
  // Built on the first call, before any curl handle exists; later calls find it ready.
  static CurlGlobal global;
  std::map<std::string, std::string> query = params;
  query["RegionId"] = handler.region;
  // Logged while the map holds only the caller's parameters and the region. Moved below the next
  // block, this line would write the security token to the log.
  RS_INFO("API: %s, QueryParams: %s", action.c_str(), canonical_query(query).c_str());

  std::string signature_nonce;
  if (!nonce(signature_nonce)) return Error(kCodeFailed, "no random source for the request");
  // These assignments replace any parameter of the same name that the caller passed.
  query["Action"] = action;
  query["Version"] = kApiVersion;
  query["Format"] = "JSON";
  query["AccessKeyId"] = handler.credential.accessKeyId;
  query["SecurityToken"] = handler.credential.securityToken;
  query["SignatureMethod"] = "HMAC-SHA1";
  query["SignatureVersion"] = "1.0";
  query["SignatureNonce"] = signature_nonce;
  query["Timestamp"] = utc_timestamp();
  // The map must be complete here: a parameter added or changed later would be sent but not
  // signed. The signature itself is therefore appended to the URL and not put in the map.
  const std::string signature = SignParameters(query, handler.credential.accessKeySecret);
  if (signature.empty()) return Error(kCodeFailed, "unable to sign the request");
  std::string url = handler.endpoint;
  if (url.find('/', 8) == std::string::npos) url += '/';
  url += "?" + canonical_query(query) + "&Signature=" + PercentEncode(signature);

  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Error(kCodeFailed, "unable to create an HTTP client");
  struct curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "x-sdk-invoke-type: common");
  headers = curl_slist_append(headers, "Accept-Encoding: identity");
  headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
  // libcurl keeps only a pointer to the list, so it must live until the transfer ends; the guard
  // frees it on every return path.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_guard(headers, curl_slist_free_all);
  char curl_error[CURL_ERROR_SIZE] = "";
  std::string response;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Never plain HTTP, also not through a redirect.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!handler.settings.extra_ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
    // Passes a pointer into `handler`, which has to stay valid until curl_easy_perform returns.
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &handler.settings.extra_ca_file);
  }
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // The parameters travel in the URL, so the body is explicitly empty. Without this option libcurl
  // would ask its read callback for a body, by default from standard input.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, handler.settings.timeout_ms);
  // Keeps libcurl from using signals for time-outs, which would not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curl_error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // libcurl does not fill the buffer for every error; the general text of the code stands in
    // when it is still empty.
    return Error(kCodeFailed, std::string("HTTPS request failed: ") +
                                  (curl_error[0] ? curl_error : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) {
    return Error(kCodeFailed, "HTTP status " + std::to_string(status) + ", body: " + response);
  }
  // Reached only on success, so `body` keeps its old content on every failure.
  body = std::move(response);
  return Error();
}

}  // namespace regscope::common
