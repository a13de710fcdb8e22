// Request headers: the rules for their names and values, and the one place
// where the header lines of a request are put together.
//
// A request carries two kinds of headers: a set that every request of its
// caller shares (a Client's User-Agent, Accept, Authorization and, for a
// request with a body, its Content-Type), checked once and kept as the lines
// libcurl sends; and headers of the request's own. HopHeaders joins them for
// each hop of an exchange: the shared ones first, then the request's own, each
// name sent once, where it first appears, with the value it was given last
// (so a request's own header replaces a shared one in its place); credential
// and body headers left out once a redirect dropped them; then the engine's
// own lines ("Accept-Encoding: gzip", and what keeps libcurl from adding
// headers of its own).
//
// Thread safety: SharedHeaders is immutable once made, and any number of
// requests on any threads may share one. A HopHeaders belongs to its
// exchange. The functions are pure.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct curl_slist;

namespace lorwick::client {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// An HTTP token: a method, or a header name.
bool isToken(std::string_view s);
bool validHeaderValue(std::string_view value);
// Why a request may not carry this header, as a transport failure says it.
// The value is never part of the text, since it may be the API key.
std::optional<std::string> headerFault(std::string_view name, std::string_view value);
// "if-match" -> "If-Match": the first letter and every letter after a "-"
// upper case, the others lower case. A name that is not a token is left as
// it is (and then refused when the request is sent).
std::string canonicalHeaderName(std::string_view name);
// Credentials never follow a redirect to another site.
bool isCredentialHeader(std::string_view name);
// What goes with a body when a redirect drops it.
bool isBodyHeader(std::string_view name);

class SharedHeaders {
 public:
  explicit SharedHeaders(HeaderList headers);
  ~SharedHeaders();
  SharedHeaders(const SharedHeaders&) = delete;
  SharedHeaders& operator=(const SharedHeaders&) = delete;

  const HeaderList& headers() const { return headers_; }
  // Why no request may carry them, as a transport failure says it; empty
  // when they are fine.
  const std::string& fault() const { return fault_; }
  // Each header as libcurl takes it ("Name: value", or "Name;" when empty).
  const std::vector<std::string>& lines() const { return lines_; }
  // libcurl's list for a hop that sends these headers alone and no body:
  // the lines, then "Accept-Encoding: gzip" unless they name an encoding.
  const curl_slist* plainList() const { return plain_.get(); }
  std::size_t plainBytes() const { return plainBytes_; }
  bool namesEncoding() const { return namesEncoding_; }

 private:
  HeaderList headers_;
  std::string fault_;
  std::vector<std::string> lines_;
  std::unique_ptr<curl_slist[]> plain_;
  std::size_t plainBytes_ = 0;
  bool namesEncoding_ = false;
};

// What a hop leaves out of the headers it was given.
struct HeaderDrops {
  bool credentials = false;  // a redirect left the first host, or https
  bool body = false;         // a redirect turned the request into one without a body
};

// The header lines of one hop, as libcurl reads them: list nodes of its own
// over the shared lines and lines of its own, so that building the list
// allocates no node of libcurl's and copies no shared line. libcurl only
// reads the list, and only while the hop runs; the shared headers must
// outlive it.
class HopHeaders {
 public:
  HopHeaders();
  ~HopHeaders();
  HopHeaders(const HopHeaders&) = delete;
  HopHeaders& operator=(const HopHeaders&) = delete;

  void build(const SharedHeaders* shared, const HeaderList& own, bool sendsBody, HeaderDrops drops);

  const curl_slist* list() const { return list_; }
  // The bytes the lines take in the request, line ends included.
  std::size_t bytes() const { return bytes_; }
  // The engine asked for gzip itself, and so decodes the reply itself.
  bool askedGzip() const { return askedGzip_; }

 private:
  std::vector<std::string> ownLines_;
  std::vector<const char*> lines_;
  std::unique_ptr<curl_slist[]> nodes_;
  std::size_t nodeRoom_ = 0;
  const curl_slist* list_ = nullptr;
  std::size_t bytes_ = 0;
  bool askedGzip_ = false;
};

}  // namespace lorwick::client
