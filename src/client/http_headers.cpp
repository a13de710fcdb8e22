#include "client/http_headers.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "client/url.h"
#include "support/text.h"

namespace lorwick::client {

namespace {

constexpr std::string_view kGzipLine = "Accept-Encoding: gzip";

// "Name: value", or "Name;", libcurl's way to send a header with an empty
// value.
std::string headerLine(std::string_view name, std::string_view value) {
  std::string line;
  line.reserve(name.size() + 2 + value.size());
  line.append(name);
  if (value.empty()) {
    line.push_back(';');
  } else {
    line.append(": ");
    line.append(value);
  }
  return line;
}

}  // namespace

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
  }
  return true;
}

bool validHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

std::optional<std::string> headerFault(std::string_view name, std::string_view value) {
  // Header text goes into the request as it is: a line break in a name or a
  // value would start a header of its own.
  if (!isToken(name)) return fmt::format("invalid header field name {}", support::quote(name));
  if (!validHeaderValue(value))
    return fmt::format("invalid header field value for {}", support::quote(name));
  return std::nullopt;
}

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  if (!isToken(name)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool isCredentialHeader(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "Authorization", "Www-Authenticate",    "Cookie",
      "Cookie2",       "Proxy-Authorization", "Proxy-Authenticate"};
  return std::any_of(std::begin(kNames), std::end(kNames),
                     [&](std::string_view n) { return equalFold(n, name); });
}

bool isBodyHeader(std::string_view name) {
  static constexpr std::string_view kNames[] = {"Content-Type", "Content-Encoding",
                                                "Content-Language", "Content-Location"};
  return std::any_of(std::begin(kNames), std::end(kNames),
                     [&](std::string_view n) { return equalFold(n, name); });
}

SharedHeaders::SharedHeaders(HeaderList headers) : headers_(std::move(headers)) {
  lines_.reserve(headers_.size());
  for (const auto& [name, value] : headers_) {
    if (auto fault = headerFault(name, value); fault && fault_.empty()) fault_ = std::move(*fault);
    if (equalFold(name, "Accept-Encoding")) namesEncoding_ = true;
    lines_.push_back(headerLine(name, value));
  }
  const std::size_t n = lines_.size() + (namesEncoding_ ? 0 : 1);
  plain_ = std::make_unique<curl_slist[]>(n);
  for (std::size_t i = 0; i < n; ++i) {
    const char* line = i < lines_.size() ? lines_[i].c_str() : kGzipLine.data();
    plain_[i].data = const_cast<char*>(line);
    plain_[i].next = i + 1 < n ? &plain_[i + 1] : nullptr;
    plainBytes_ += std::strlen(line) + 2;
  }
}

SharedHeaders::~SharedHeaders() = default;

HopHeaders::HopHeaders() = default;
HopHeaders::~HopHeaders() = default;

void HopHeaders::build(const SharedHeaders* shared, const HeaderList& own, bool sendsBody,
                       HeaderDrops drops) {
  ownLines_.clear();
  lines_.clear();
  bytes_ = 0;
  if (shared != nullptr && own.empty() && !sendsBody && !drops.credentials && !drops.body) {
    // The shared headers alone (a Client's read): their list as it is.
    askedGzip_ = !shared->namesEncoding();
    list_ = shared->plainList();
    bytes_ = shared->plainBytes();
    return;
  }

  // The shared headers and the request's own as one sequence. Dropping goes
  // by name, so the namesakes of a header that is kept are kept too.
  const std::size_t nShared = shared != nullptr ? shared->headers().size() : 0;
  const std::size_t n = nShared + own.size();
  auto name = [&](std::size_t i) -> std::string_view {
    return i < nShared ? shared->headers()[i].first : own[i - nShared].first;
  };
  bool namesEncoding = false;
  bool hasContentType = false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view ni = name(i);
    if ((drops.credentials && isCredentialHeader(ni)) || (drops.body && isBodyHeader(ni))) continue;
    bool seen = false;
    for (std::size_t j = 0; j < i && !seen; ++j) seen = equalFold(name(j), ni);
    if (seen) continue;
    std::size_t last = i;
    for (std::size_t j = i + 1; j < n; ++j) {
      if (equalFold(name(j), ni)) last = j;
    }
    if (equalFold(ni, "Accept-Encoding")) namesEncoding = true;
    if (equalFold(ni, "Content-Type")) hasContentType = true;
    if (last == i && i < nShared) {
      lines_.push_back(shared->lines()[i].c_str());
    } else {
      // The name as it first came, the value as it came last.
      const std::string& value =
          last < nShared ? shared->headers()[last].second : own[last - nShared].second;
      ownLines_.push_back(headerLine(ni, value));
      lines_.push_back(nullptr);  // pointed at below, once no line moves
    }
  }
  for (std::size_t i = 0, k = 0; i < lines_.size(); ++i) {
    if (lines_[i] == nullptr) lines_[i] = ownLines_[k++].c_str();
  }
  // The engine asks for gzip itself and decodes the reply itself, since
  // libcurl accepts a gzip stream cut short. As a header of the list it
  // costs libcurl less than its own encoding option would.
  askedGzip_ = !namesEncoding;
  if (askedGzip_) lines_.push_back(kGzipLine.data());
  // No "Expect: 100-continue" round trip for larger bodies (libcurl only asks
  // for one when there is a body; each header it is given costs every
  // request a scan).
  if (sendsBody) lines_.push_back("Expect:");
  // libcurl would otherwise label a body as a form.
  if (sendsBody && !hasContentType) lines_.push_back("Content-Type:");
  if (nodeRoom_ < lines_.size()) {
    nodes_ = std::make_unique<curl_slist[]>(lines_.size());
    nodeRoom_ = lines_.size();
  }
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    nodes_[i].data = const_cast<char*>(lines_[i]);
    nodes_[i].next = i + 1 < lines_.size() ? &nodes_[i + 1] : nullptr;
    bytes_ += std::strlen(lines_[i]) + 2;
  }
  list_ = lines_.empty() ? nullptr : nodes_.get();
}

}  // namespace lorwick::client
