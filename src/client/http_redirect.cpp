// Following a redirect (see http_engine_impl.h): the next hop's URL, method
// and body, which headers go along, and the limit on hops.
#include <fmt/format.h>

#include "client/http_engine_impl.h"
#include "support/text.h"

namespace lorwick::client {

using namespace detail;

void HttpEngine::Impl::follow(Exchange& ex) {
  if (ex.redirects >= kMaxRedirects) {
    failTransport(ex, fmt::format("stopped after {} redirects", kMaxRedirects));
    return;
  }
  CURLU* u = curl_url();
  std::string next;
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, ex.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (uc == CURLUE_OK)
    uc = curl_url_set(u, CURLUPART_URL, ex.location->c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* full = nullptr;
  if (uc == CURLUE_OK) uc = curl_url_get(u, CURLUPART_URL, &full, 0);
  if (uc == CURLUE_OK) {
    next = full;
    curl_free(full);
  }
  curl_url_cleanup(u);
  if (uc != CURLUE_OK) {
    failTransport(ex, fmt::format("failed to parse Location header {}: {}",
                                  support::quote(*ex.location), lowerFirst(curl_url_strerror(uc))));
    return;
  }
  // The resolved URL loses an empty query; keep it when the Location had one.
  if (ex.location->ends_with("?") && !next.ends_with("?") && next.find('#') == std::string::npos)
    next += "?";

  if (ex.status == 301 || ex.status == 302 || ex.status == 303) {
    if (ex.method != "GET" && ex.method != "HEAD") ex.method = "GET";
    ex.body.reset();
    ex.drops.body = true;
  }
  auto parts = splitUrl(next);
  // Credentials go only to the first host (or its subdomains), and never in
  // the clear: a hop that leaves https drops them for good.
  const std::string_view firstHost = ex.firstParts ? std::string_view(ex.firstParts->host) : "";
  if (!parts || !isDomainOrSubdomain(parts->host, firstHost)) ex.drops.credentials = true;
  if (parts && ex.https && parts->scheme != "https") ex.drops.credentials = true;
  ex.url = std::move(next);
  ex.urlParts = parts ? std::make_shared<const UrlParts>(std::move(*parts)) : nullptr;
  ++ex.redirects;
  startHop(ex);
}

}  // namespace lorwick::client
