// What libcurl hands back of a hop's reply (see http_engine_impl.h): the
// status line and the headers that matter, the body up to the cap with gzip
// undone, and the texts of the failures.
#include <fmt/format.h>

#include "client/http_engine_impl.h"
#include "support/platform.h"
#include "support/text.h"

namespace lorwick::client {

namespace detail {

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  Exchange* ex = static_cast<Transfer*>(user)->ex;
  std::size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new reply begins (an interim 1xx one may have come before).
    ex->headersDone = false;
    ex->contentType.reset();
    ex->location.reset();
    ex->contentEncoding.reset();
    ex->status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + (line[i] - '0');
      }
      ex->status = code;
    }
    return len;
  }
  if (line.empty()) {
    if (ex->status >= 200) ex->headersDone = true;
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = trimAscii(line.substr(0, colon));
  // Only three names matter; the others are passed over by their length.
  if (name.size() != 12 && name.size() != 8 && name.size() != 16) return len;
  std::string_view value = trimAscii(line.substr(colon + 1));
  if (!ex->contentType && equalFold(name, "Content-Type")) ex->contentType = std::string(value);
  if (!ex->location && equalFold(name, "Location")) ex->location = std::string(value);
  if (!ex->contentEncoding && equalFold(name, "Content-Encoding"))
    ex->contentEncoding = std::string(value);
  return len;
}

// Returning less than `len` stops the transfer: at the cap (which the engine
// then treats as the end of the body) or on a corrupt gzip stream.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  Exchange* ex = static_cast<Transfer*>(user)->ex;
  std::size_t len = size * n;
  if (!ex->decodingGzip()) return ex->keep(data, len) ? len : 0;

  if (!ex->gzipStarted) {
    if (!ex->zs) ex->zs = std::make_unique<z_stream>();
    *ex->zs = z_stream{};
    if (inflateInit2(ex->zs.get(), 16 + MAX_WBITS) != Z_OK) {
      ex->decodeError = "gzip: cannot start decompression";
      return 0;
    }
    ex->gzipStarted = true;
  }
  z_stream& zs = *ex->zs;
  zs.next_in = reinterpret_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(len);
  char out[16384];
  while (zs.avail_in > 0) {
    if (ex->gzipEnded) {
      // Another gzip member follows the first one.
      inflateReset(&zs);
      ex->gzipEnded = false;
    }
    zs.next_out = reinterpret_cast<Bytef*>(out);
    zs.avail_out = sizeof out;
    int rc = inflate(&zs, Z_NO_FLUSH);
    std::size_t produced = sizeof out - zs.avail_out;
    if (!ex->keep(out, produced)) return 0;
    if (rc == Z_STREAM_END) {
      ex->gzipEnded = true;
    } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && produced > 0)) {
      ex->decodeError =
          std::string("gzip: ") + (zs.msg != nullptr ? zs.msg : "invalid compressed data");
      return 0;
    }
  }
  // Output may still be pending inside zlib after the input is used up.
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(out);
    zs.avail_out = sizeof out;
    int rc = inflate(&zs, Z_NO_FLUSH);
    std::size_t produced = sizeof out - zs.avail_out;
    if (!ex->keep(out, produced)) return 0;
    if (rc == Z_STREAM_END) ex->gzipEnded = true;
    if (produced == 0 || rc != Z_OK) break;
  }
  return len;
}

}  // namespace detail

using namespace detail;

void HttpEngine::Impl::failTransport(Exchange& ex, const std::string& detail) {
  fail(ex, HttpFailure::Stage::kTransport,
       Error(fmt::format("{} \"{}\": {}", ex.op, redactUrl(ex.url), detail)));
}

std::string HttpEngine::Impl::curlDetail(Exchange& ex, CURLcode rc) {
  // A libcurl timeout before the exchange's deadline (see onDone) is the
  // connect timeout.
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return fmt::format("connect timeout after {}", durationText(opts.connectTimeout));
  // libcurl refuses a reply header line longer than its buffer with the code
  // for out of memory (and no message of its own).
  if (rc == CURLE_OUT_OF_MEMORY && !ex.headersDone)
    return fmt::format("server response headers too large: a header line exceeds {} bytes",
                       CURL_MAX_HTTP_HEADER);
  if (std::string clearer = connectionFailure(ex, rc); !clearer.empty()) return clearer;
  if (ex.socketError != 0) return "socket: " + support::platform::socketErrorText(ex.socketError);
  if (rc == CURLE_COULDNT_CONNECT) {
    long osErr = 0;
    curl_easy_getinfo(ex.easy, CURLINFO_OS_ERRNO, &osErr);
    if (osErr != 0) return support::platform::socketErrorText(osErr);
  }
  const char* errbuf = ex.transfer ? ex.transfer->errbuf : "";
  std::string_view detail = errbuf[0] != '\0' ? std::string_view(errbuf) : curl_easy_strerror(rc);
  // Some of libcurl's texts end in a space.
  return lowerFirst(trimAscii(detail));
}

Error HttpEngine::Impl::contextError(Exchange& ex, HttpFailure::Stage stage) {
  if (auto err = ex.callerCtx->err()) return *err;
  // The caller's context still runs: the whole-exchange timeout ended it.
  return Error(
      fmt::format("client timeout of {} exceeded while {}", durationText(ex.timeout),
                  stage == HttpFailure::Stage::kRead ? "reading body" : "awaiting headers"),
      Error(Context::kDeadlineExceeded));
}

void HttpEngine::Impl::abort(Exchange& ex) {
  auto stage = ex.readingFinalBody() ? HttpFailure::Stage::kRead : HttpFailure::Stage::kTransport;
  Error cause = contextError(ex, stage);
  if (stage == HttpFailure::Stage::kRead) {
    fail(ex, stage, cause);
  } else {
    fail(ex, stage,
         Error(fmt::format("{} \"{}\": {}", ex.op, redactUrl(ex.url), cause.message()), cause));
  }
}

}  // namespace lorwick::client
