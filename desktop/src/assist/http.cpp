/*
 * Sends one HTTP request through libcurl, hands a successful body to the caller in pieces and
 * words a failing answer for the user. send_with_one_retry runs attempt() at most twice; each run
 * has its own curl handles, and the callbacks write into structs on that run's stack. Callbacks,
 * gate and sink all run on the calling thread, inside the transfer loop. Another thread may call
 * Abort::abort, whose flag and descriptor wake both that loop and the pause before a retry.
 */
#include "assist/http.h"

#include <glib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>

#include "assist/curl_api.h"
#include "assist/keys.h"

namespace tavelo::assist {

// The counter is never read back, so after one abort() the descriptor stays readable and each
// later poll on it returns at once. An Abort therefore serves one command and cannot be reset.
Abort::Abort() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Abort::~Abort() {
  if (fd_ >= 0) close(fd_);
}

void Abort::abort() {
  // The flag is set before the write, so a thread woken by the descriptor already finds it true.
  aborted_.store(true);
  if (fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!write(fd_, &one, sizeof one);
  }
}

bool Abort::wait(std::chrono::milliseconds time) const {
  const auto until = std::chrono::steady_clock::now() + time;
  while (!aborted()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd p{fd_, POLLIN, 0};
    // duration_cast rounds down, so one millisecond is added to sleep past the deadline: 599.4 ms
    // left gives 599, and poll waits 600. A signal (EINTR) only sends the loop round again with
    // the time that remains.
    const int n = poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno != EINTR) return !aborted();
  }
  return false;
}

std::vector<std::string> auth_headers(const Endpoint& endpoint) {
  if (endpoint.openai_format) {
    // A compatible server without a key gets no authentication header at all, rather than an empty
    // bearer token.
    if (!endpoint.key) return {};
    return {"Authorization: Bearer " + *endpoint.key};
  }
  return {"x-api-key: " + endpoint.key.value_or(""), "anthropic-version: 2023-06-01"};
}

namespace {

// A failing status's body is read for its detail only; more than this is cut.
constexpr std::size_t kFailureBodyCap = 1 << 20;

// unique_ptr skips its deleter for a null pointer, and a non-null handle can only come from a
// loaded library, so curl_api() is not null in this deleter and the two below.
struct EasyFree {
  void operator()(CURL* c) const { curl_api()->easy_cleanup(c); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_api()->multi_cleanup(m); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_api()->slist_free_all(l); }
};

// One attempt's outcome, before it is worded.
struct Attempt {
  bool aborted = false;
  bool stopped = false;
  bool withheld = false;  // the gate sent no request
  CURLcode code = CURLE_OK;
  std::string curl_error;  // the client's description when code is not OK
  long status = 0;         // 0 when no response came
  std::string failure_body;
  bool failure_body_cut = false;
  std::string content_type;
};

struct Transfer {
  CURL* easy;
  Attempt* attempt;
  bool status_known = false;
  bool success = false;
  // A successful status's body bytes that came in the current turn of the
  // transfer: they go to the sink together once curl has handed over all it
  // had, so a burst of events costs one delivery instead of one per write.
  std::string received;
};

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->status_known) {
    // The status is asked for once, at the first body bytes, because it decides where these and
    // all later bytes go. A reply without a body never gets here; attempt() reads its status after
    // the transfer.
    curl_api()->easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->attempt->status);
    t->success = t->attempt->status >= 200 && t->attempt->status <= 299;
    t->status_known = true;
  }
  if (t->success) {
    t->received.append(data, n);
    return n;
  }
  auto& body = t->attempt->failure_body;
  // With 1,048,000 bytes held and 16,384 arriving, 576 are kept to reach 1,048,576. Returning 0
  // makes curl end the transfer with a write error, and failure_body_cut marks that error as
  // intended.
  if (body.size() + n > kFailureBodyCap) {
    body.append(data, kFailureBodyCap - body.size());
    t->attempt->failure_body_cut = true;
    return 0;
  }
  body.append(data, n);
  return n;
}

// The gate of an attempt and the request's header list, which curl reads only
// when it writes the request: the gate's headers are appended to it in place.
struct Opening {
  const Gate* gate;
  curl_slist* headers;
  Attempt* attempt;
  std::vector<std::string>* added;
};

int on_connected(void* user, char*, char*, int, int) {
  auto* o = static_cast<Opening*>(user);
  auto headers = (*o->gate)();
  if (!headers) {
    o->attempt->withheld = true;
    return CURL_PREREQFUNC_ABORT;
  }
  for (const auto& h : *headers) {
    // Appending to a non-empty list leaves its head where it is, so the pointer curl already holds
    // also reaches the new entries. attempt() puts "Expect:" in the list beforehand, even when the
    // request has no headers.
    if (!curl_api()->slist_append(o->headers, h.c_str())) return CURL_PREREQFUNC_ABORT;
  }
  *o->added = std::move(*headers);
  return CURL_PREREQFUNC_OK;
}

std::string describe_code(CURLcode code, const char* buffer) {
  return buffer[0] != '\0' ? std::string(buffer) : std::string(curl_api()->easy_strerror(code));
}

// With a gate, the headers it gives are also put into `added`.
Attempt attempt(const HttpRequest& request, const Abort& abort, const BodySink& on_body, const Gate& gate,
                std::vector<std::string>& added) {
  Attempt out;
  const CurlApi* curl = curl_api();
  if (curl == nullptr) {
    out.code = CURLE_FAILED_INIT;
    out.curl_error = curl_load_error();
    return out;
  }
  // The easy handle is declared first so that it is destroyed after the multi handle. Once it has
  // been added, each return below removes it first, as libcurl wants before either is cleaned up.
  std::unique_ptr<CURL, EasyFree> easy(curl->easy_init());
  std::unique_ptr<CURLM, MultiFree> multi(curl->multi_init());
  if (!easy || !multi) {
    out.code = CURLE_FAILED_INIT;
    out.curl_error = curl->easy_strerror(CURLE_FAILED_INIT);
    return out;
  }
  curl_slist* list = nullptr;
  for (const auto& h : request.headers) list = curl->slist_append(list, h.c_str());
  // Without this, a large body waits a second for a "100 Continue".
  list = curl->slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, ListFree> headers(list);
  char error_buffer[CURL_ERROR_SIZE] = {0};
  Transfer transfer{easy.get(), &out, false, false, {}};
  Opening opening{&gate, list, &out, &added};

  CURL* e = easy.get();
  curl->easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // The key travels in a header: a redirect must never carry it elsewhere.
  curl->easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl->easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl->easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Connecting may take 20 seconds and the whole transfer 10 minutes, streaming included. An
  // answer still arriving after that is cut and ends as broke_off.
  curl->easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 20000L);
  curl->easy_setopt(e, CURLOPT_TIMEOUT_MS, 600000L);
  // Keeps curl from using signals for its timeouts, which would affect the whole process and not
  // just this thread.
  curl->easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl->easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl->easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
  curl->easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
  curl->easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  if (gate) {
    curl->easy_setopt(e, CURLOPT_PREREQFUNCTION, on_connected);
    curl->easy_setopt(e, CURLOPT_PREREQDATA, &opening);
  }
  if (request.method == "POST") {
    curl->easy_setopt(e, CURLOPT_POST, 1L);
    // curl keeps this pointer without copying, so the request must outlive the transfer. The size
    // is given apart, so a NUL byte in the body does not cut it short.
    curl->easy_setopt(e, CURLOPT_POSTFIELDS, request.body ? request.body->c_str() : "");
    curl->easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body ? request.body->size() : 0));
  } else {
    curl->easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }

  curl->multi_add_handle(multi.get(), e);
  int running = 1;
  while (!abort.aborted()) {
    curl->multi_perform(multi.get(), &running);
    // Delivery comes before the test for the end; the other way round, the bytes of the last turn
    // would be lost.
    if (!transfer.received.empty()) {
      const bool more = on_body(transfer.received);
      transfer.received.clear();
      if (!more) {
        out.stopped = true;
        curl->multi_remove_handle(multi.get(), e);
        return out;
      }
    }
    if (running == 0) break;
    // The descriptor is polled together with curl's own sockets, so an abort ends the wait even
    // when the server is silent.
    curl_waitfd wake{abort.fd(), CURL_WAIT_POLLIN, 0};
    curl->multi_poll(multi.get(), &wake, 1, 1000, nullptr);
  }
  if (abort.aborted()) {
    out.aborted = true;
    curl->multi_remove_handle(multi.get(), e);
    return out;
  }
  int left = 0;
  while (CURLMsg* msg = curl->multi_info_read(multi.get(), &left)) {
    // multi_perform does not return the outcome of a single transfer; it comes as a message, which
    // must be read before the handle is removed.
    if (msg->msg == CURLMSG_DONE) out.code = msg->data.result;
  }
  curl->multi_remove_handle(multi.get(), e);
  if (out.code != CURLE_OK) out.curl_error = describe_code(out.code, error_buffer);
  if (out.status == 0) curl->easy_getinfo(e, CURLINFO_RESPONSE_CODE, &out.status);
  char* type = nullptr;
  // The string belongs to the easy handle, so it is copied before that is freed on return.
  if (curl->easy_getinfo(e, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) out.content_type = type;
  return out;
}

bool is_timeout(CURLcode code) { return code == CURLE_OPERATION_TIMEDOUT; }

bool is_connect_failure(CURLcode code) {
  return code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY;
}

std::string describe_network(const std::string& host, const Attempt& a) {
  if (is_timeout(a.code)) return host + " did not answer in time.";
  if (is_connect_failure(a.code)) return "Could not connect to " + host + ".";
  return "Request to " + host + " failed: " + a.curl_error;
}

// First `count` characters (code points) of UTF-8 text.
std::string first_characters(const std::string& text, std::size_t count) {
  // Bytes of the form 10xxxxxx continue a character and are stepped over with it, so the cut never
  // splits one: two characters of "aéb" give three bytes.
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

const char* reason_phrase(long status) { return status == 401 ? "Unauthorized" : "Forbidden"; }

// The charset named by a Content-Type, in the encoder's spelling; "" for none.
std::string charset_of(const std::string& content_type) {
  std::string lowered;
  for (const char c : content_type) lowered += static_cast<char>(g_ascii_tolower(c));
  const auto at = lowered.find("charset=");
  if (at == std::string::npos) return "";
  // Skips the 8 characters of "charset=". From 'text/html; charset="ISO-8859-1"; a=b' this leaves
  // the quoted name up to the next semicolon, then the bare one, and the result is WINDOWS-1252.
  std::string name = lowered.substr(at + 8);
  name = name.substr(0, name.find(';'));
  name = trim(name);
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  // The web's labels: these name windows-1252, and a bare UTF-16 is little-endian.
  for (const char* alias : {"iso-8859-1", "latin1", "l1", "us-ascii", "ascii", "iso8859-1", "cp1252"}) {
    if (name == alias) return "WINDOWS-1252";
  }
  if (name == "utf-16") return "UTF-16LE";
  return name;
}

std::string convert(std::string_view bytes, const std::string& charset) {
  GIConv cd = g_iconv_open("UTF-8", charset.c_str());
  // A charset iconv does not know is no error: the bytes are read as UTF-8 instead.
  if (cd == reinterpret_cast<GIConv>(-1)) return valid_utf8(bytes);
  const std::size_t unit = charset.starts_with("UTF-16") || charset.starts_with("utf-16") ? 2 : 1;
  std::string out;
  std::string in(bytes);
  char* in_ptr = in.data();
  gsize in_left = in.size();
  char buffer[4096];
  while (in_left > 0) {
    char* out_ptr = buffer;
    gsize out_left = sizeof buffer;
    const gsize r = g_iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    out.append(buffer, out_ptr - buffer);
    // E2BIG only means the buffer is full, and the loop goes on with an emptied one. Any other
    // error puts one U+FFFD in place of a whole code unit, two bytes in UTF-16 to stay aligned, or
    // the single byte left at the end. Each such step shortens the input, so the loop ends.
    if (r == static_cast<gsize>(-1) && errno != E2BIG) {
      out += "\xEF\xBF\xBD";
      const gsize skip = std::min<gsize>(unit, in_left);
      in_ptr += skip;
      in_left -= skip;
    }
  }
  g_iconv_close(cd);
  return out;
}

}  // namespace

std::string valid_utf8(std::string_view bytes) {
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  // The replaced text holds no NUL, so building the string from a bare pointer takes all of it.
  std::string out(valid);
  g_free(valid);
  return out;
}

bool is_utf8(std::string_view bytes) {
  return g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
}

std::string decode_body(std::string_view body, const std::string& content_type) {
  if (body.starts_with("\xEF\xBB\xBF")) return valid_utf8(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return convert(body.substr(2), "UTF-16LE");
  if (body.starts_with("\xFE\xFF")) return convert(body.substr(2), "UTF-16BE");
  const std::string charset = charset_of(content_type);
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return valid_utf8(body);
  return convert(body, charset);
}

std::string describe_failure(const std::string& host, long status, std::string_view body,
                             const std::string& content_type) {
  const std::string text = decode_body(body, content_type);
  std::optional<std::string> detail;
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_discarded()) {
    // Tried from the most specific: {"error":{"message":"x"}}, then {"error":"x"}, then
    // {"message":"x"}. The first one present ends the search even when it is not a string, and the
    // raw text is used then.
    for (const char* pointer : {"/error/message", "/error", "/message"}) {
      const nlohmann::json::json_pointer p(pointer);
      if (json.contains(p)) {
        if (json.at(p).is_string()) detail = json.at(p).get<std::string>();
        break;
      }
    }
  }
  // Without a message in JSON, such as for a proxy's HTML page, the start of the text serves. A
  // blank body leaves no detail and no trailing space.
  if (!detail) detail = trim(first_characters(text, 240));
  const std::string suffix = detail->empty() ? "" : " " + *detail;
  const std::string code = std::to_string(status);
  if (status == 401 || status == 403) {
    return host + " rejected the API key (" + code + " " + reason_phrase(status) + ")." + suffix;
  }
  if (status == 404) return host + " has no such model or endpoint (404)." + suffix;
  if (status == 429) return host + " is rate limiting requests (429). Try again in a moment." + suffix;
  return host + " answered with " + code + "." + suffix;
}

Sent send_with_one_retry(const HttpRequest& request, const Abort& abort, const BodySink& on_body, const Gate& gate) {
  const std::string host = host_of(request.url);
  // A copy, since the gate's headers are added to it for the second round.
  HttpRequest sent = request;
  Gate opening = gate;
  for (int round = 1;; ++round) {
    std::vector<std::string> added;
    const Attempt a = attempt(sent, abort, on_body, opening, added);
    // A retry carries what the gate gave, without asking again.
    sent.headers.insert(sent.headers.end(), added.begin(), added.end());
    opening = nullptr;
    if (a.aborted) return {Sent::End::aborted, ""};
    if (a.withheld) return {Sent::End::withheld, ""};
    if (a.stopped) return {Sent::End::stopped, ""};
    // No response at all, be it a refused connection or a timeout, is reported at once; only a 5xx
    // earns a second round.
    if (a.status == 0) return {Sent::End::failed, describe_network(host, a)};
    if (a.status >= 200 && a.status <= 299) {
      // Part of the body may already have reached the sink, so a successful status is never
      // retried: the sink would get the beginning twice.
      if (a.code != CURLE_OK) return {Sent::End::broke_off, a.curl_error};
      return {Sent::End::done, ""};
    }
    // A 503 in the first round waits 600 ms and sends again; a 503 in the second falls through to
    // the failure below.
    if (round == 1 && a.status >= 500 && a.status <= 599) {
      if (!abort.wait(std::chrono::milliseconds(600))) return {Sent::End::aborted, ""};
      continue;
    }
    // A body that could not be read whole gives no detail.
    const bool unread = a.code != CURLE_OK && !a.failure_body_cut;
    return {Sent::End::failed,
            describe_failure(host, a.status, unread ? std::string_view() : a.failure_body, a.content_type)};
  }
}

}  // namespace tavelo::assist
