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

#include "floor.h"

static size_t discard(char *p, size_t size, size_t n, void *user) {
  (void)p;
  (void)user;
  return size * n;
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
  headers = curl_slist_append(headers, FLOOR_USER_AGENT);
  headers = curl_slist_append(headers, FLOOR_ACCEPT);
  headers = curl_slist_append(headers, auth);
  headers = curl_slist_append(headers, FLOOR_GZIP);
  curl_easy_setopt(easy, CURLOPT_URL, url);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, discard);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);

  char *line = NULL;
  size_t cap = 0;
  char id[32];
  setvbuf(stdout, NULL, _IOFBF, 1 << 16);
  while (getline(&line, &cap, stdin) > 0) {
    if (!floor_copy_id(line, id, sizeof id)) continue;
    if (floor_is_initialize(line)) {
      printf(FLOOR_INITIALIZE_ANSWER, id);
    } else {
      curl_easy_perform(easy);
      printf(FLOOR_CALL_ANSWER, id);
    }
    fflush(stdout);
  }
  free(line);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  curl_global_cleanup();
  return 0;
}
