#include "platform/curl_api_posix.hpp"

#include "platform/shared_library_posix.hpp"

namespace pm::platform::posix {
namespace {

// Debian's libcurl4 (OpenSSL); the GnuTLS and NSS builds share the soname.
constexpr const char* kLibcurl = "libcurl.so.4";

util::Result<CurlApi> Load() {
  auto lib = SharedLibrary::Open(kLibcurl);
  if (!lib) {
    return lib.error();
  }
  CurlApi api;
  for (const util::Status& bound : {
           lib->Bind("curl_global_init", api.global_init),
           lib->Bind("curl_easy_init", api.easy_init),
           lib->Bind("curl_easy_cleanup", api.easy_cleanup),
           lib->Bind("curl_easy_reset", api.easy_reset),
           lib->Bind("curl_easy_setopt", api.easy_setopt),
           lib->Bind("curl_easy_getinfo", api.easy_getinfo),
           lib->Bind("curl_easy_strerror", api.easy_strerror),
           lib->Bind("curl_multi_init", api.multi_init),
           lib->Bind("curl_multi_cleanup", api.multi_cleanup),
           lib->Bind("curl_multi_add_handle", api.multi_add_handle),
           lib->Bind("curl_multi_remove_handle", api.multi_remove_handle),
           lib->Bind("curl_multi_perform", api.multi_perform),
           lib->Bind("curl_multi_poll", api.multi_poll),
           lib->Bind("curl_multi_wakeup", api.multi_wakeup),
           lib->Bind("curl_multi_info_read", api.multi_info_read),
           lib->Bind("curl_multi_strerror", api.multi_strerror),
           lib->Bind("curl_slist_append", api.slist_append),
           lib->Bind("curl_slist_free_all", api.slist_free_all),
       }) {
    if (!bound) {
      return bound.error();
    }
  }
  // Once per process, before any handle: the static below runs this on one
  // thread while any other waits.
  if (const CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT);
      code != CURLE_OK) {
    return util::Errorf("initialise libcurl: %s", api.easy_strerror(code));
  }
  return api;
}

}  // namespace

util::Result<const CurlApi*> Curl() {
  static const util::Result<CurlApi> kLoaded = Load();
  if (!kLoaded) {
    return kLoaded.error();
  }
  return &kLoaded.value();
}

}  // namespace pm::platform::posix
