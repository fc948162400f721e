#pragma once

// Private to the *_posix.cpp files of this folder: libcurl's functions,
// loaded at the first request rather than linked, so that commands which
// never make one start without mapping the HTTP and TLS stack.

#include "util/result.hpp"

#include <curl/curl.h>

namespace pm::platform::posix {

// The part of libcurl the transport calls, bound from libcurl.so.4.
struct CurlApi {
  CURLcode (*global_init)(long flags) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL* easy) = nullptr;
  void (*easy_reset)(CURL* easy) = nullptr;
  CURLcode (*easy_setopt)(CURL* easy, CURLoption option, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL* easy, CURLINFO info, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode code) = nullptr;
  CURLM* (*multi_init)() = nullptr;
  CURLMcode (*multi_cleanup)(CURLM* multi) = nullptr;
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* easy) = nullptr;
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* easy) = nullptr;
  CURLMcode (*multi_perform)(CURLM* multi, int* running) = nullptr;
  CURLMcode (*multi_poll)(CURLM* multi,
                          struct curl_waitfd extra[],
                          unsigned int extra_count,
                          int timeout_ms,
                          int* ret) = nullptr;
  CURLMcode (*multi_wakeup)(CURLM* multi) = nullptr;
  CURLMsg* (*multi_info_read)(CURLM* multi, int* left) = nullptr;
  const char* (*multi_strerror)(CURLMcode code) = nullptr;
  curl_slist* (*slist_append)(curl_slist* list, const char* text) = nullptr;
  void (*slist_free_all)(curl_slist* list) = nullptr;
};

// libcurl, loaded and globally initialised on the first call; later calls
// return the same table, or the same error ("cannot load libcurl.so.4: …").
// Thread safe.
util::Result<const CurlApi*> Curl();

}  // namespace pm::platform::posix
