/*
 * Defines libcurl's C functions under their own names and passes each call on to the real function
 * in `libcurl.so.4`, so code written against the normal curl header needs no direct link to the
 * library. All of them go through one library object, and `load` reports whether that library can
 * be loaded. Calls with fixed parameters are forwarded by a macro. The three variadic ones are
 * written out, because C offers no way to pass on an unknown argument list: each reads its single
 * argument with the right type and hands it over.
 */
#include "state/curl_library.h"

#include <curl/curl.h>

#include <cstdarg>

#include "base/shared_library.h"

// The header's type-checking wrappers would rename the definitions below.
#undef curl_easy_setopt
#undef curl_easy_getinfo
#undef curl_share_setopt

namespace quillory::curl_library {
namespace {

// Created on first use, which C++ makes thread-safe, and shared by `load` and the forwarders.
shared_library::Library& libcurl() {
  static shared_library::Library library("libcurl.so.4", "libcurl4");
  return library;
}

}  // namespace

// A failure comes back as text, so a caller can report it before making any curl call.
std::expected<void, std::string> load() {
  return libcurl().load();
}

}  // namespace quillory::curl_library

using quillory::curl_library::libcurl;

// Each entry gives the parameters twice, as a declaration and as the arguments to pass, and the
// two must agree in order. A curl function that is newly used needs an entry of its own here.
QUILLORY_FORWARD(libcurl(), CURLcode, curl_global_init, (long flags), (flags))
QUILLORY_FORWARD(libcurl(), void, curl_free, (void* p), (p))
QUILLORY_FORWARD(libcurl(), CURL*, curl_easy_init, (void), ())
QUILLORY_FORWARD(libcurl(), void, curl_easy_cleanup, (CURL * curl), (curl))
QUILLORY_FORWARD(libcurl(), void, curl_easy_reset, (CURL * curl), (curl))
QUILLORY_FORWARD(libcurl(), CURLcode, curl_easy_perform, (CURL * curl), (curl))
QUILLORY_FORWARD(libcurl(), CURLcode, curl_easy_pause, (CURL * curl, int bitmask), (curl, bitmask))
QUILLORY_FORWARD(libcurl(), const char*, curl_easy_strerror, (CURLcode code), (code))
QUILLORY_FORWARD(libcurl(), CURLM*, curl_multi_init, (void), ())
QUILLORY_FORWARD(libcurl(), CURLMcode, curl_multi_cleanup, (CURLM * multi), (multi))
QUILLORY_FORWARD(libcurl(), CURLMcode, curl_multi_add_handle, (CURLM * multi, CURL* easy), (multi, easy))
QUILLORY_FORWARD(libcurl(), CURLMcode, curl_multi_remove_handle, (CURLM * multi, CURL* easy), (multi, easy))
QUILLORY_FORWARD(libcurl(), CURLMcode, curl_multi_perform, (CURLM * multi, int* running), (multi, running))
QUILLORY_FORWARD(libcurl(), CURLMcode, curl_multi_poll,
                 (CURLM * multi, struct curl_waitfd extra_fds[], unsigned int extra_count, int timeout_ms,
                  int* ready),
                 (multi, extra_fds, extra_count, timeout_ms, ready))
QUILLORY_FORWARD(libcurl(), CURLMcode, curl_multi_wait,
                 (CURLM * multi, struct curl_waitfd extra_fds[], unsigned int extra_count, int timeout_ms,
                  int* ready),
                 (multi, extra_fds, extra_count, timeout_ms, ready))
QUILLORY_FORWARD(libcurl(), CURLMcode, curl_multi_wakeup, (CURLM * multi), (multi))
QUILLORY_FORWARD(libcurl(), CURLMsg*, curl_multi_info_read, (CURLM * multi, int* left), (multi, left))
QUILLORY_FORWARD(libcurl(), const char*, curl_multi_strerror, (CURLMcode code), (code))
QUILLORY_FORWARD(libcurl(), CURLSH*, curl_share_init, (void), ())
QUILLORY_FORWARD(libcurl(), struct curl_slist*, curl_slist_append,
                 (struct curl_slist * list, const char* data), (list, data))
QUILLORY_FORWARD(libcurl(), void, curl_slist_free_all, (struct curl_slist * list), (list))
QUILLORY_FORWARD(libcurl(), CURLU*, curl_url, (void), ())
QUILLORY_FORWARD(libcurl(), void, curl_url_cleanup, (CURLU * url), (url))
QUILLORY_FORWARD(libcurl(), CURLUcode, curl_url_get,
                 (CURLU * url, CURLUPart what, char** part, unsigned int flags), (url, what, part, flags))
QUILLORY_FORWARD(libcurl(), CURLUcode, curl_url_set,
                 (CURLU * url, CURLUPart what, const char* part, unsigned int flags),
                 (url, what, part, flags))

// The variadic calls take exactly one argument after the option, whose type follows from the option
// number the way libcurl itself reads it.

extern "C" CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  // Looked up once, on the first call. The type comes from the declaration, so the real function
  // is called as a variadic one too.
  static const auto real =
      reinterpret_cast<decltype(&curl_easy_setopt)>(libcurl().require("curl_easy_setopt"));
  va_list ap;
  va_start(ap, option);
  CURLcode code;
  // The header numbers options by type in steps of 10000. `CURLOPT_TIMEOUT_MS` is 155 and takes a
  // long, `CURLOPT_URL` is 10002 and takes a pointer, `CURLOPT_INFILESIZE_LARGE` is 30115 and
  // takes a `curl_off_t`. Callers must pass exactly that type, so 1L and not 1.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = real(curl, option, va_arg(ap, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    // Kept apart from long, which has only 32 bits on some platforms.
    code = real(curl, option, va_arg(ap, curl_off_t));
  } else {
    // Object, string, function and blob options all pass one pointer.
    code = real(curl, option, va_arg(ap, void*));
  }
  // The result is held in `code` so that each branch passes through `va_end`, which must match
  // `va_start` in the same function.
  va_end(ap);
  return code;
}

extern "C" CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  static const auto real =
      reinterpret_cast<decltype(&curl_easy_getinfo)>(libcurl().require("curl_easy_getinfo"));
  va_list ap;
  va_start(ap, info);
  // The pointer's target type depends on the query, but only the real function needs to know it.
  void* out = va_arg(ap, void*);  // every query writes through one pointer
  va_end(ap);
  return real(curl, info, out);
}

extern "C" CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  static const auto real =
      reinterpret_cast<decltype(&curl_share_setopt)>(libcurl().require("curl_share_setopt"));
  va_list ap;
  va_start(ap, option);
  CURLSHcode code;
  // These two take a `curl_lock_data` value, an enum read here as an int. The other share options
  // pass lock callbacks or their user pointer.
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    code = real(share, option, va_arg(ap, int));
  } else {
    code = real(share, option, va_arg(ap, void*));
  }
  va_end(ap);
  return code;
}
