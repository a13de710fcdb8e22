// floor_http's loop with the request lorwick-mcp has to send: for each tools/call line, one
// keep-alive GET with a reused easy handle that carries the four request headers the service
// expects (User-Agent, Accept, Authorization, and the gzip request the engine adds) and passes
// the reply's header lines to a callback, as the engine's does. It parses no JSON, decodes
// nothing and answers a canned line, so what it costs beyond floor_http is what libcurl spends
// on those headers alone.
//
// build: cc -O2 -Wall -DHOME_PAGE='"https://..."' -o floor_headers floor_headers.c -lcurl
// env:   LORWICK_BASE (the service), LORWICK_KEY (the bearer key)
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef HOME_PAGE
#define HOME_PAGE "https://quorvel.io"
#endif

static size_t discard(char *p, size_t size, size_t n, void *user) {
  (void)p;
  (void)user;
  return size * n;
}

// Copies the value of "id" (up to the next ',' or '}') into out.
static void copy_id(const char *line, char *out, size_t cap) {
  const char *id = strstr(line, "\"id\":");
  size_t k = 0;
  if (id != NULL) {
    for (id += 5; *id != '\0' && *id != ',' && *id != '}' && k + 1 < cap; ++id) out[k++] = *id;
  }
  out[k] = '\0';
}

int main(void) {
  const char *base = getenv("LORWICK_BASE");
  const char *key = getenv("LORWICK_KEY");
  char url[512];
  char auth[512];
  snprintf(url, sizeof url, "%s/api/v1/notes/42", base != NULL ? base : "http://127.0.0.1:9");
  snprintf(auth, sizeof auth, "Authorization: Bearer %s", key != NULL ? key : "");

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL *easy = curl_easy_init();
  struct curl_slist *headers = NULL;
  headers = curl_slist_append(headers, "User-Agent: lorwick-mcp/1.0 (+" HOME_PAGE ")");
  headers = curl_slist_append(headers, "Accept: application/json, text/markdown;q=0.9, */*;q=0.5");
  headers = curl_slist_append(headers, auth);
  headers = curl_slist_append(headers, "Accept-Encoding: gzip");
  curl_easy_setopt(easy, CURLOPT_URL, url);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, discard);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);

  char *line = NULL;
  size_t cap = 0;
  char id[32];
  setvbuf(stdout, NULL, _IOFBF, 1 << 16);
  while (getline(&line, &cap, stdin) > 0) {
    if (strstr(line, "\"id\":") == NULL) continue;
    copy_id(line, id, sizeof id);
    if (strstr(line, "\"initialize\"") != NULL) {
      printf("{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"protocolVersion\":\"2025-06-18\","
             "\"capabilities\":{\"tools\":{}},\"serverInfo\":{\"name\":\"f\",\"version\":\"1\"}}}\n",
             id);
    } else {
      curl_easy_perform(easy);
      printf("{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"content\":[{\"type\":\"text\","
             "\"text\":\"t\"}],\"isError\":false}}\n",
             id);
    }
    fflush(stdout);
  }
  free(line);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  curl_global_cleanup();
  return 0;
}
