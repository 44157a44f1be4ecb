#include "common/auth/auth.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <google/protobuf/util/message_differencer.h>
#include <openssl/ssl.h>
#include <spawn.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <thread>
#include <type_traits>

#include "common/clientenv/environment.h"
#include "common/platform/files.h"
#include "common/platform/shared_library.h"
#include "common/platform/signals.h"
#include "common/settings.h"
#include "runtime/object/protobuf_forms.h"
#include "runtime/utils/json_reader.h"
#include "runtime/utils/text.h"

extern char** environ;

namespace vantle::auth {

using quarnel::utils::Error;
using quarnel::utils::MaybeError;
using quarnel::utils::Result;
using Form = std::vector<std::pair<std::string, std::string>>;
namespace pb = google::protobuf;

namespace {

constexpr int64_t kZeroTimeSeconds = -62135596800;  // 0001-01-01T00:00:00Z

constexpr int64_t kMaxTimeSeconds = 253402300799;  // 9999-12-31T23:59:59Z

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The present moment plus `seconds`, kept within the range a stored expiry can hold.
int64_t ExpiryAfter(int64_t seconds) {
  const int64_t now = NowSeconds();
  if (seconds > kMaxTimeSeconds - now) return kMaxTimeSeconds;
  if (seconds < kZeroTimeSeconds - now) return kZeroTimeSeconds;
  return now + seconds;
}

// The most of an answer's body that is read: token answers and refusals are far shorter, and a
// body without end must neither fill the memory nor keep the call waiting.
constexpr size_t kBodyBound = 64 << 10;
// The most of a refusal's body that its error shows.
constexpr size_t kShownBody = 512;

struct HttpAnswer {
  long status = 0;
  std::string body;
  bool cut = false;  // the body went on past kBodyBound and was not read to its end
};

// An answer on its way, and whether anything of it has come yet: a line of its head or bytes of its
// body.
struct Exchange {
  HttpAnswer answer;
  bool heard = false;
};

size_t Append(char* data, size_t size, size_t count, void* out) {
  auto* exchange = static_cast<Exchange*>(out);
  exchange->heard = true;
  HttpAnswer* answer = &exchange->answer;
  const size_t n = size * count;
  if (answer->body.size() + n > kBodyBound) {
    answer->body.append(data, kBodyBound - answer->body.size());
    answer->cut = true;
    return 0;  // ends the transfer
  }
  answer->body.append(data, n);
  return n;
}

// A refusal's body as its error shows it: whole when short, else its start, cut between
// characters, and its length.
std::string ShownBody(const HttpAnswer& answer) {
  if (!answer.cut && answer.body.size() <= kShownBody) return answer.body;
  size_t end = kShownBody;
  while (end > 0 && (static_cast<uint8_t>(answer.body[end]) & 0xC0) == 0x80) --end;
  return answer.body.substr(0, end) + "... (" + (answer.cut ? "more than " : "") +
         std::to_string(answer.body.size()) + " bytes)";
}

// The identity provider's domain as the authority of a URL. Every byte that has no place in a host
// name, an IPv6 literal or a port is percent-encoded, so that no domain can turn the rest of the
// URL into a path, a query or user information of another host; the HTTP client then refuses a
// host that is not one, and nothing is sent.
std::string UrlAuthority(std::string_view domain) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-._~:[]";
  std::string out;
  for (const char ch : domain) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kKept.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// libcurl is opened when the first request is made instead of being linked: its dependency tree
// (some thirty shared libraries) would otherwise be loaded by every command, more than doubling
// the start-up time of each, while only the commands that talk to the identity provider use it.
// Each function's type comes from libcurl's header, so a call that does not fit does not compile.
// The list names each function without its "curl_" prefix.
#define VANTLE_CURL_FUNCTIONS(X) \
  X(global_init);                \
  X(easy_init);                  \
  X(easy_cleanup);               \
  X(easy_escape);                \
  X(free);                       \
  X(slist_append);               \
  X(slist_free_all);             \
  X(easy_setopt);                \
  X(easy_perform);               \
  X(easy_getinfo);               \
  X(easy_strerror);              \
  X(multi_init);                 \
  X(multi_cleanup);              \
  X(multi_add_handle);           \
  X(multi_remove_handle);        \
  X(multi_perform);              \
  X(multi_poll);                 \
  X(multi_fdset);                \
  X(multi_info_read);            \
  X(multi_strerror);             \
  X(version)

struct CurlApi {
#define VANTLE_CURL_MEMBER(f) decltype(&::curl_##f) f = nullptr
  VANTLE_CURL_FUNCTIONS(VANTLE_CURL_MEMBER);
#undef VANTLE_CURL_MEMBER
  // The functions of the OpenSSL that libcurl loaded, found among its own libraries: only that one
  // may look into a TLS session that libcurl made with it. Null where libcurl loaded no OpenSSL.
  decltype(&::SSL_has_pending) ssl_has_pending = nullptr;
  decltype(&::SSL_rstate_string) ssl_rstate_string = nullptr;
};

// The library version libcurl's interface has kept since 2006.
constexpr char kCurlLibrary[] = "libcurl.so.4";

Result<CurlApi> LoadCurl() {
  auto library = vantle::platform::OpenSharedLibrary(kCurlLibrary);
  if (!library) return library.error();
  CurlApi api;
  const char* missing = nullptr;
  auto resolve = [&](const char* name, auto& function) {
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(
        vantle::platform::FindSymbol(*library, name));
    if (function == nullptr && missing == nullptr) missing = name;
  };
#define VANTLE_CURL_RESOLVE(f) resolve("curl_" #f, api.f)
  VANTLE_CURL_FUNCTIONS(VANTLE_CURL_RESOLVE);
#undef VANTLE_CURL_RESOLVE
  if (missing != nullptr) {
    return Error::Plain(std::string(kCurlLibrary) + ": undefined symbol: " + missing);
  }
  api.ssl_has_pending = reinterpret_cast<decltype(api.ssl_has_pending)>(
      vantle::platform::FindSymbol(*library, "SSL_has_pending"));
  api.ssl_rstate_string = reinterpret_cast<decltype(api.ssl_rstate_string)>(
      vantle::platform::FindSymbol(*library, "SSL_rstate_string"));
  api.global_init(CURL_GLOBAL_DEFAULT);
  return api;
}

#undef VANTLE_CURL_FUNCTIONS

// libcurl's functions, loaded and initialised by the first call of any thread.
const Result<CurlApi>& Curl() {
  static const Result<CurlApi> api = LoadCurl();
  return api;
}

std::string Escape(const CurlApi& api, CURL* curl, const std::string& text) {
  char* escaped = api.easy_escape(curl, text.data(), static_cast<int>(text.size()));
  std::string out = escaped != nullptr ? escaped : "";
  api.free(escaped);
  return out;
}

// The moment the request is about to leave, the connection made: it does not, where a stop came
// first. What was heard before is a proxy's answer to the tunnel, not the answer.
int Leaving(void* exchange, char*, char*, int, int) {
  static_cast<Exchange*>(exchange)->heard = false;
  return vantle::platform::RequestLeaves() ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

// A line of the answer's head.
size_t Heard(char*, size_t size, size_t count, void* exchange) {
  static_cast<Exchange*>(exchange)->heard = true;
  return size * count;
}

// The sockets that the transfer reads from.
std::vector<int> ReadFrom(const CurlApi& api, CURLM* multi) {
  fd_set reading, writing, failing;
  FD_ZERO(&reading);
  FD_ZERO(&writing);
  FD_ZERO(&failing);
  int highest = -1;
  std::vector<int> sockets;
  if (api.multi_fdset(multi, &reading, &writing, &failing, &highest) != CURLM_OK) return sockets;
  for (int fd = 0; fd <= highest; ++fd) {
    if (FD_ISSET(fd, &reading)) sockets.push_back(fd);
  }
  return sockets;
}

// Whether bytes of the answer have reached this machine that the HTTP client has not given yet:
// an answer that arrived while it did not look (the run stopped meanwhile) waits in the socket,
// and the start of a TLS record that is not whole yet is out of the socket, in the TLS library.
// Only the answer counts: a provider's session tickets come after the handshake, as whole records
// that leave nothing behind, and the request is pinned to HTTP/1.1, which sends nothing else.
bool SomethingToRead(const CurlApi& api, CURL* c, CURLM* multi) {
  const std::vector<int> sockets = ReadFrom(api, multi);
  for (const int fd : sockets) {
    if (vantle::platform::ReadableNow(fd)) return true;
  }
  curl_tlssessioninfo* tls = nullptr;
  if (api.ssl_has_pending != nullptr &&
      api.easy_getinfo(c, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls != nullptr &&
      tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals != nullptr) {
    const auto* ssl = static_cast<const SSL*>(tls->internals);
    // A record's header alone leaves nothing pending: OpenSSL has taken it, and waits for the
    // record's body ("RB").
    return api.ssl_has_pending(ssl) == 1 ||
           (api.ssl_rstate_string != nullptr && std::strcmp(api.ssl_rstate_string(ssl), "RB") == 0);
  }
  // Another TLS library keeps what it has read where it cannot be asked: data that the connection
  // received after the first stop is taken for the answer. A provider's tickets come a round trip
  // after the request left, and are taken for it only where the stop came sooner.
  const auto since_stop = vantle::platform::SinceFirstStop();
  if (!since_stop) return false;
  for (const int fd : sockets) {
    const auto received = vantle::platform::SinceDataReceived(fd);
    if (received && *received < *since_stop) return true;
  }
  return false;
}

// "SSL_CERT_FILE=<its value>" and the like, joined by " and ".
std::string Named(const std::vector<std::string>& named) {
  std::string text;
  for (const std::string& one : named) text += (text.empty() ? "" : " and ") + one;
  return text;
}

// What the provider was trusted by, as a refusal says it: the certificates the variables name,
// those that the usual folders gave in place of a bundle that SSL_CERT_FILE names and that could
// not be read, or, where they gave none, the HTTP library's own (`own`).
std::string WhatWasTrusted(const ovex::environment::client::StoreSources& store, bool own) {
  std::vector<std::string> named, others;
  std::string unread;
  if (!store.file_variable.empty()) {
    const std::string file = "SSL_CERT_FILE=" + store.file_variable;
    if (store.file_unread.empty()) {
      named.push_back(file);
    } else {
      unread = file + ": " + store.file_unread;
    }
  } else if (!store.bundle.empty()) {
    others.push_back(store.bundle);
  }
  if (!store.dir_variable.empty()) named.push_back("SSL_CERT_DIR=" + store.dir_variable);
  others.insert(others.end(), store.usual_folders.begin(), store.usual_folders.end());
  const std::string verb = named.size() == 1 ? " names" : " name";
  if (own) {
    std::vector<std::string> read = named;
    read.insert(read.end(), others.begin(), others.end());
    std::string said = unread;
    if (!read.empty()) {
      said += (said.empty() ? "" : "; ") + Named(read) + (read.size() == 1 ? " gives" : " give") +
              " no certificate";
    }
    return said + ", so the identity provider is trusted by the HTTP library's own certificates";
  }
  if (!unread.empty()) {
    return unread + "; the certificates " +
           (named.empty() ? "of " + Named(others) : "that " + Named(named) + verb) +
           " were trusted";
  }
  return "the identity provider is trusted by the certificates " +
         (others.empty() ? "" : "of " + Named(others) + " and those ") + "that " + Named(named) +
         verb;
}

// Whether a transfer ended as the provider's certificate was refused, or as the HTTP library
// refused the certificates it was told to trust.
bool RefusedTrust(CURLcode code) {
  return code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE ||
         code == CURLE_SSL_ISSUER_ERROR || code == CURLE_SSL_INVALIDCERTSTATUS;
}

// Where the user named the system's store (SSL_CERT_FILE, SSL_CERT_DIR), the provider is trusted
// by it, as the calls to the services are, and by nothing more: libcurl's built-in bundle and
// folder would trust what the user left out (a store narrowed on purpose) and not what they put in
// (an organisation's CA, a TLS-inspecting proxy). The certificates of `ca_file` (the tests' own)
// are added to it. A store that gives no certificate at all falls back, as the calls' empty pool
// falls back to the transport's own roots, to what libcurl trusts where neither variable is set;
// one cut short at its bound is not sent the request. A library that takes no certificates from
// memory (a GnuTLS or NSS build) reads them from a file of this process's own, whose descriptor
// `kept` holds until the request is over; one that takes them neither way is not sent the request.
// Where neither variable is set, libcurl trusts its own store, and `ca_file` is its bundle.
// `trusted_said` takes what a refusal says of the certificates the provider was trusted by.
quarnel::utils::MaybeError TrustTheStoreGiven(const CurlApi& api, CURL* c,
                                              const std::string& ca_file, int* kept,
                                              std::string* trusted_said) {
  namespace env = ovex::environment::client;
  const auto libcurls_own = [&] {
    if (!ca_file.empty()) api.easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  };
  if (!env::SystemStoreNamed()) {
    libcurls_own();
    return std::nullopt;
  }
  env::TLSConfig tls;
  tls.set_ca_cert_file(ca_file);
  auto trusted = env::NewTlsCaPool(tls);
  if (!trusted.ok()) return trusted.error();
  // A store cut short is not one that gives no certificate: what it would have given is not
  // known, and the library's own certificates might trust what the user left out. A file of the
  // folders cut short is left out, as an unreadable one is, while the others give certificates.
  const env::StoreSources& store = env::SystemStoreSources();
  if (store.bundle_cut || (!store.cut.empty() && trusted->empty())) {
    std::string whose = "of the system's usual folders";
    if (store.bundle_cut) {
      whose = store.file_variable.empty() ? "of the system's usual bundle"
                                          : "that SSL_CERT_FILE=" + store.file_variable + " names";
    } else if (!store.dir_variable.empty()) {
      whose = "that SSL_CERT_DIR=" + store.dir_variable + " names";
    }
    return Error::Plain("not sent, as the trusted certificates " + whose +
                        " are past their bound: " + store.cut);
  }
  if (trusted->empty()) {
    *trusted_said = WhatWasTrusted(store, /*own=*/true);
    libcurls_own();
    return std::nullopt;
  }
  *trusted_said = WhatWasTrusted(store, /*own=*/false);
  // As the calls' transport reads the store: the certificates before the first block it cannot
  // read, so that a damaged block trusts no more, and no less, than the calls do.
  std::string read = env::CertificatesTheTransportReads(*trusted);
  curl_blob blob{read.data(), read.size(), CURL_BLOB_COPY};
  CURLcode code = api.easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  if (code != CURLE_OK) {
    *kept = vantle::platform::UnnamedFileWith(read);
    if (*kept < 0) {
      return Error::Plain(std::string("the HTTP library ") + api.version() +
                          " takes no trusted certificates from memory (" + api.easy_strerror(code) +
                          "), and no file of this process's own can hold those that SSL_CERT_FILE "
                          "and SSL_CERT_DIR give: " +
                          std::strerror(errno));
    }
    const std::string file = "/proc/self/fd/" + std::to_string(*kept);
    const CURLcode named = api.easy_setopt(c, CURLOPT_CAINFO, file.c_str());
    if (named != CURLE_OK) {
      return Error::Plain(std::string("the HTTP library ") + api.version() +
                          " takes the trusted certificates that SSL_CERT_FILE and SSL_CERT_DIR "
                          "give neither from memory (" +
                          api.easy_strerror(code) + ") nor from a file (" +
                          api.easy_strerror(named) + ")");
    }
  }
  // Else its built-in folder would be searched too.
  code = api.easy_setopt(c, CURLOPT_CAPATH, nullptr);
  if (code != CURLE_OK) {
    return Error::Plain(std::string("the HTTP library ") + api.version() +
                        " cannot be kept from its built-in folder of trusted certificates: " +
                        api.easy_strerror(code));
  }
  return std::nullopt;
}

// Posts `form` URL-encoded (keys sorted) to `url`.
Result<HttpAnswer> PostForm(const std::string& url, Form form,
                            const std::optional<std::string>& basic_user,
                            const std::string& ca_file) {
  const std::string post = "Post " + quarnel::utils::GoQuote(url) + ": ";
  const Result<CurlApi>& loaded = Curl();
  if (!loaded) return loaded.error().Wrap(post);
  const CurlApi& api = *loaded;
  // What the transfer's callbacks write into, and the file of trusted certificates it may read:
  // both outlast the handles.
  Exchange exchange;
  struct Descriptor {
    int fd = -1;
    ~Descriptor() {
      if (fd >= 0) close(fd);
    }
  } trusted_file;
  std::unique_ptr<CURL, decltype(api.easy_cleanup)> curl(api.easy_init(), api.easy_cleanup);
  std::unique_ptr<CURLM, decltype(api.multi_cleanup)> multi(api.multi_init(), api.multi_cleanup);
  if (!curl || !multi) return Error::Plain(post + "no HTTP client");
  std::stable_sort(form.begin(), form.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string body;
  for (const auto& [key, value] : form) {
    if (!body.empty()) body += '&';
    body += Escape(api, curl.get(), key) + "=" + Escape(api, curl.get(), value);
  }
  std::unique_ptr<curl_slist, decltype(api.slist_free_all)> headers(
      api.slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"),
      api.slist_free_all);
  if (basic_user) {
    headers.reset(
        api.slist_append(headers.release(),
                         ("Authorization: Basic " +
                          quarnel::utils::Base64Encode(Escape(api, curl.get(), *basic_user) + ":"))
                             .c_str()));
  }
  CURL* c = curl.get();
  api.easy_setopt(c, CURLOPT_URL, url.c_str());
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  // HTTP/2 sends frames of its own (settings, pings, windows) that are no part of the answer, and
  // would be taken for its start at the bound after a stop.
  api.easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  api.easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  api.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  api.easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  api.easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, Append);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &exchange);
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, Heard);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &exchange);
  std::string trusted_said;
  if (auto untrusted = TrustTheStoreGiven(api, c, ca_file, &trusted_file.fd, &trusted_said)) {
    return untrusted->Wrap(post);
  }
  // In a hold of the signals that end a run, the request leaves only where no stop has come, and
  // a request that waits for its answer after a stop is bounded. An HTTP client that cannot say
  // when the request leaves makes it gone from the start: a stop is then held all through.
  api.easy_setopt(c, CURLOPT_PREREQDATA, &exchange);
  if (api.easy_setopt(c, CURLOPT_PREREQFUNCTION, Leaving) != CURLE_OK &&
      !vantle::platform::RequestLeaves()) {
    return Error::Plain(post + "not sent, as the run is stopping");
  }
  // The transfer, looked at between its steps and as soon as the hold's next moment comes: the
  // bound after a stop may end the wait for an answer of which nothing has come.
  if (const CURLMcode added = api.multi_add_handle(multi.get(), c); added != CURLM_OK) {
    return Error::Plain(post + api.multi_strerror(added));
  }
  CURLcode code = CURLE_OK;
  for (int running = 1;;) {
    if (const CURLMcode step = api.multi_perform(multi.get(), &running); step != CURLM_OK) {
      api.multi_remove_handle(multi.get(), c);
      return Error::Plain(post + api.multi_strerror(step));
    }
    if (running == 0) break;
    const auto wait = vantle::platform::WhileWaiting(
        [&] { return exchange.heard || SomethingToRead(api, c, multi.get()); });
    api.multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  int left = 0;
  for (CURLMsg* message; (message = api.multi_info_read(multi.get(), &left)) != nullptr;) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == c) code = message->data.result;
  }
  api.multi_remove_handle(multi.get(), c);
  HttpAnswer& answer = exchange.answer;
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && answer.cut)) {
    return Error::Plain(
        post + api.easy_strerror(code) +
        (RefusedTrust(code) && !trusted_said.empty() ? " (" + trusted_said + ")" : ""));
  }
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  return std::move(answer);
}

// A JSON member as text ("" when absent or not a string).
std::string Text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// A whole-number member (a numeric string counts too); 0 when absent, an error when it holds
// anything else.
Result<int64_t> Integer(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return int64_t{0};
  if (it->is_number_integer() &&
      (!it->is_number_unsigned() ||
       it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
    return it->get<int64_t>();
  }
  if (it->is_string()) {
    const std::string& text = it->get_ref<const std::string&>();
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return value;
  }
  return Error::Plain("cannot unmarshal " + it->dump() + " into \"" + key + "\" of type int64");
}

Result<nlohmann::json> ParseJson(const std::string& body) {
  auto parsed = quarnel::utils::ReadJson(body);
  if (!parsed.ok() || !parsed->is_object()) {
    return Error::Plain("invalid character in JSON answer of the identity provider");
  }
  return parsed;
}

// One refresh-token grant; the client id in a Basic header or in the form.
Result<Token> RefreshOnce(const Auth0Client& client, const std::string& refresh_token,
                          bool in_header) {
  Form form{{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}};
  if (!in_header) form.emplace_back("client_id", client.plx_client_id);
  auto answer = PostForm(
      client.token_url, form,
      in_header ? std::optional<std::string>(client.plx_client_id) : std::nullopt, client.ca_file);
  if (!answer.ok()) return answer.error().Wrap("oauth2: cannot fetch token: ");
  if (answer->status < 200 || answer->status > 299) {
    return Error::Plain("oauth2: cannot fetch token: " + std::to_string(answer->status) +
                        "\nResponse: " + ShownBody(*answer));
  }
  auto parsed = ParseJson(answer->body);
  if (!parsed.ok()) return parsed.error().Wrap("oauth2: cannot parse json: ");
  Token token;
  token.access_token = Text(*parsed, "access_token");
  token.token_type = Text(*parsed, "token_type");
  token.refresh_token = Text(*parsed, "refresh_token");
  auto seconds = Integer(*parsed, "expires_in");
  if (!seconds.ok()) return seconds.error().Wrap("oauth2: cannot parse json: ");
  if (*seconds != 0) token.expiry_unix_seconds = ExpiryAfter(*seconds);
  if (token.access_token.empty()) {
    return Error::Plain("oauth2: server response missing access_token");
  }
  return token;
}

// The field of a token that a request header cannot carry, or none. A header value holds printable
// ASCII and spaces only: a token with any other byte (a line break, a NUL, a byte of a character
// outside ASCII) would fail every call it is sent on until it runs out, so the answer that brings
// it is refused as the identity provider's refusal is.
const char* UnsendableField(const Token& token) {
  auto sendable = [](const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
  };
  if (!sendable(token.access_token)) return "access_token";
  if (!sendable(token.token_type)) return "token_type";
  return nullptr;
}

bool Usable(const Token& token) {
  if (token.access_token.empty()) return false;
  return !token.expiry_unix_seconds || *token.expiry_unix_seconds - 10 > NowSeconds();
}

Token StoredToken(const ovex::api::User& user) {
  Token token{user.access_token(), user.token_type(), user.refresh_token(), std::nullopt, 0};
  if (user.has_expiry() &&
      !(user.expiry().seconds() == kZeroTimeSeconds && user.expiry().nanos() == 0)) {
    token.expiry_unix_seconds = user.expiry().seconds();
    token.expiry_nanos = user.expiry().nanos();
  }
  return token;
}

ovex::api::User UserRecord(const std::string& email, const Token& token) {
  ovex::api::User user;
  user.set_email(email);
  user.set_token_type(token.token_type);
  user.set_access_token(token.access_token);
  user.set_refresh_token(token.refresh_token);
  user.mutable_expiry()->set_seconds(token.expiry_unix_seconds.value_or(kZeroTimeSeconds));
  user.mutable_expiry()->set_nanos(token.expiry_unix_seconds ? token.expiry_nanos : 0);
  return user;
}

// Opens `url` in the desktop's browser; false when that is not possible.
bool OpenBrowser(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What a run says when a stop comes while a refresh is under way, by whether its new token goes
// into the configuration file and by what came first, and when it cannot wait for the end. Only an
// interrupt half a second or more after the first stops it at once (sooner, it is the same key
// press delivered twice): every line that says how to stop at once says so.
vantle::platform::HoldLines LinesOfHold(bool saves) {
  const std::string finishing =
      saves ? "Finishing the refresh of the access token, then stopping; a new token, if the "
              "provider gives one, goes into the configuration file"
            : "Finishing the refresh of the access token, then stopping";
  const std::string loses = saves ? ", which may lose the login)\n" : ")\n";
  const std::string again =
      " (interrupt again, half a second or more after this one, to stop at once";
  return {finishing + again + loses,
          finishing + " (press Ctrl-C twice, half a second apart, to stop at once" + loses,
          "Stopped during the refresh of the access token: the identity provider may have spent "
          "the refresh token that the configuration file keeps, and the login may be lost\n",
          "The identity provider has not answered: interrupt again, half a second or more after "
          "the first, to stop at once, which may lose the login\n",
          "Still finishing the refresh of the access token" + again + loses};
}

class AutoRotating final : public CallCredentials {
 public:
  AutoRotating(std::shared_ptr<AuthClient> client, ovex::api::User user, BeginRefresh begin)
      : client_(std::move(client)), user_(std::move(user)), begin_(std::move(begin)) {}

  Result<std::map<std::string, std::string>> RequestMetadata() override {
    // A run that a stop came to during an earlier refresh calls nothing more.
    vantle::platform::EndIfStopped();
    std::unique_ptr<RefreshTurn> turn;
    if (NeedsRefresh(user_) && begin_) {
      auto begun = begin_(user_);
      if (!begun.ok()) return begun.error();
      turn = std::move(begun).value();
      if (!pb::util::MessageDifferencer::Equals(turn->user(), user_)) {
        user_ = turn->user();
        current_.reset();
      }
    }
    // An identity provider may honour each refresh token once: from just before the grant's
    // request until its new record is kept and its turn has ended, the signals that end a run
    // wait for it, and end it afterwards, once what the call has to say is said.
    std::optional<vantle::platform::EndingSignalsHeld> hold;
    if (turn && NeedsRefresh(user_)) hold.emplace(LinesOfHold(turn->Saves()));
    auto got = client_->GetToken(user_);
    if (got.ok() && got->second) {
      user_ = UserRecord(user_.email(), got->first);
      if (turn) turn->Keep(user_);
    }
    turn.reset();
    hold.reset();
    // The error, where there is one, is the command's to say; the run then ends by the signal.
    if (!got.ok()) return got.error();
    vantle::platform::EndIfStopped();
    const auto& [token, refreshed] = *got;
    if (refreshed || !current_) {
      current_ = AuthorizationType(token.token_type) + " " + token.access_token;
    }
    return std::map<std::string, std::string>{{"authorization", *current_}};
  }

 private:
  std::shared_ptr<AuthClient> client_;
  ovex::api::User user_;
  BeginRefresh begin_;
  std::optional<std::string> current_;
};

}  // namespace

bool NeedsRefresh(const ovex::api::User& user) { return !Usable(StoredToken(user)); }

std::string AuthorizationType(const std::string& token_type) {
  std::string lower = token_type;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "bearer" || lower.empty()) return "Bearer";
  if (lower == "mac") return "MAC";
  if (lower == "basic") return "Basic";
  return token_type;
}

Result<std::pair<Token, bool>> Auth0Client::GetToken(const ovex::api::User& user) {
  Token stored = StoredToken(user);
  if (Usable(stored)) return std::make_pair(stored, false);
  if (stored.refresh_token.empty()) {
    return Error::Plain("oauth2: token expired and refresh token is not set");
  }
  auto fresh = RefreshOnce(*this, stored.refresh_token, /*in_header=*/true);
  // Asked for again the other way, unless the run is stopping: then nothing more is sent, and the
  // refusal is what the run says.
  if (!fresh.ok() && !vantle::platform::StopRequested()) {
    auto other = RefreshOnce(*this, stored.refresh_token, /*in_header=*/false);
    if (other.ok() || !vantle::platform::StopRequested()) fresh = std::move(other);
  }
  if (!fresh.ok()) return fresh.error();
  if (const char* field = UnsendableField(*fresh)) {
    return Error::Plain(std::string("oauth2: the identity provider's ") + field +
                        " holds a character that a request header cannot carry");
  }
  if (fresh->refresh_token.empty()) fresh->refresh_token = stored.refresh_token;
  if (fresh->access_token == stored.access_token) return std::make_pair(stored, false);
  return std::make_pair(std::move(fresh).value(), true);
}

MaybeError Auth0Client::RevokeUser(const ovex::api::User& user) {
  auto answer =
      PostForm(revoke_url, {{"client_id", plx_client_id}, {"token", user.refresh_token()}},
               std::nullopt, ca_file);
  if (!answer.ok()) return answer.error();
  return std::nullopt;
}

Result<TokenAnswer> Auth0Client::AwaitAuthorization(const std::string& device_code,
                                                    int64_t interval_seconds) {
  while (true) {
    // Capped far beyond any real interval, so the wait cannot overflow the clock.
    if (interval_seconds > 0) {
      std::this_thread::sleep_for(
          std::chrono::seconds(std::min<int64_t>(interval_seconds, int64_t{1} << 32)));
    }
    auto answer = PostForm(token_url,
                           {{"client_id", plx_client_id},
                            {"device_code", device_code},
                            {"grant_type", device_grant_type}},
                           std::nullopt, ca_file);
    if (!answer.ok()) return answer.error();
    auto parsed = ParseJson(answer->body);
    if (!parsed.ok()) return parsed.error();
    const std::string error = Text(*parsed, "error");
    if (error.empty()) {
      TokenAnswer result;
      result.token.access_token = Text(*parsed, "access_token");
      result.token.token_type = Text(*parsed, "token_type");
      result.token.refresh_token = Text(*parsed, "refresh_token");
      result.id_token = Text(*parsed, "id_token");
      if (const std::string expiry = Text(*parsed, "expiry"); !expiry.empty()) {
        const auto at = quarnel::object::ParseRfc3339(expiry);
        if (!at) {
          return Error::Plain("parsing time " + quarnel::utils::GoQuote(expiry) +
                              " as RFC 3339: invalid time");
        }
        result.token.expiry_unix_seconds = at->seconds();
        result.token.expiry_nanos = at->nanos();
      }
      auto seconds = Integer(*parsed, "expires_in");
      if (!seconds.ok()) return seconds.error();
      if (*seconds != 0) {
        result.token.expiry_unix_seconds = ExpiryAfter(*seconds);
        result.token.expiry_nanos = 0;
      }
      if (result.token.access_token.empty()) {
        return Error::Plain("the identity provider answered without an access token");
      }
      return result;
    }
    if (error == "authorization_pending" || error == "slow_down") continue;
    return Error::Plain(error + ": " + Text(*parsed, "error_description"));
  }
}

Result<ovex::api::User> Auth0Client::UserLogin(std::ostream& out) {
  std::string scope;
  for (const auto& s : scopes) scope += (scope.empty() ? "" : " ") + s;
  auto answer = PostForm(
      device_code_url, {{"client_id", plx_client_id}, {"audience", plx_audience}, {"scope", scope}},
      std::nullopt, ca_file);
  if (!answer.ok()) return answer.error();
  auto parsed = ParseJson(answer->body);
  if (!parsed.ok()) return parsed.error();
  if (const std::string error = Text(*parsed, "error"); !error.empty()) {
    return Error::Plain(error + ": " + Text(*parsed, "error_description"));
  }
  const std::string url = Text(*parsed, "verification_uri_complete");
  if (!OpenBrowser(url)) {
    out << "To authenticate, paste the following URL in your browser and authorize:\n"
        << "    " << url << "\n";
  } else {
    out << "Please log in in the newly opened browser tab and confirm verification code:  "
        << Text(*parsed, "user_code") << "\n";
  }
  out << "Waiting for successful authentication...\n";
  auto interval = Integer(*parsed, "interval");
  if (!interval.ok()) return interval.error();
  auto token = AwaitAuthorization(Text(*parsed, "device_code"), *interval);
  if (!token.ok()) return token.error();
  auto email = ExtractEmailFromIDToken(token->id_token);
  if (!email.ok()) return email.error();
  return UserRecord(*email, token->token);
}

Result<std::string> ExtractEmailFromIDToken(const std::string& id_token) {
  auto decode = [](std::string_view part) -> std::optional<std::string> {
    auto bytes = quarnel::utils::Base64UrlDecode(part);
    if (!bytes.ok()) return std::nullopt;
    return std::move(bytes).value();
  };
  const size_t first = id_token.find('.');
  const size_t second = first == std::string::npos ? first : id_token.find('.', first + 1);
  if (second == std::string::npos || id_token.find('.', second + 1) != std::string::npos) {
    return Error::Plain("token contains an invalid number of segments");
  }
  auto header = decode(id_token.substr(0, first));
  if (!header) return Error::Plain("token is malformed: could not base64 decode header");
  if (!ParseJson(*header).ok()) {
    return Error::Plain("token is malformed: could not JSON decode header");
  }
  auto claims_text = decode(id_token.substr(first + 1, second - first - 1));
  if (!claims_text) return std::string();
  auto claims = ParseJson(*claims_text);
  if (!claims.ok()) return std::string();
  return Text(*claims, "email");
}

namespace {
std::string& TestCaFile() {
  static std::string file;
  return file;
}
}  // namespace

void SetIdentityProviderCaFileForTesting(std::string ca_file) { TestCaFile() = std::move(ca_file); }

std::shared_ptr<Auth0Client> NewAuth0Client(const ovex::environment::client::AuthConfig& config) {
  auto client = std::make_shared<Auth0Client>();
  client->ca_file = TestCaFile();
  const std::string domain = UrlAuthority(
      config.domain().empty() ? vantle::settings::kIdentityProviderDomain : config.domain());
  client->plx_client_id = config.client_id();
  client->plx_audience = vantle::settings::kApiAudience;
  client->device_code_url = "https://" + domain + "/oauth/device/code";
  client->token_url = "https://" + domain + "/oauth/token";
  client->revoke_url = "https://" + domain + "/oauth/revoke";
  return client;
}

Result<std::shared_ptr<AuthClient>> GetAuthClient(
    const ovex::environment::client::AuthConfig* config) {
  if (config == nullptr || config->provider() != "auth0") {
    return Error::Plain("unknown backend #{config.AuthProvider}");
  }
  return std::shared_ptr<AuthClient>(NewAuth0Client(*config));
}

std::shared_ptr<CallCredentials> NewAutoRotatingCredentials(std::shared_ptr<AuthClient> client,
                                                            ovex::api::User user,
                                                            BeginRefresh begin) {
  return std::make_shared<AutoRotating>(std::move(client), std::move(user), std::move(begin));
}

}  // namespace vantle::auth
