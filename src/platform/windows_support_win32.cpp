/*
 * Converts between Win32 forms and the program's own: UTF-16 and UTF-8 text, error codes and
 * util::Error, FILETIME and system_clock. Text read from the system, whether a message or an
 * environment value, comes back through Narrow. PathError maps a few codes to shared errors and
 * sends the others through ErrorText, which builds on MessageText.
 */
#include "platform/files.hpp"
#include "platform/windows_support.hpp"
#include "util/strings.hpp"

#include <cstdint>
#include <vector>

namespace pm::platform::win {

std::wstring Widen(std::string_view utf8) {
  // The API treats a zero length as an error, so empty input is answered here.
  if (utf8.empty()) {
    return {};
  }
  // The first call has no output buffer and only measures. With an explicit input length, n counts
  // no terminator.
  const int n = ::MultiByteToWideChar(
      CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(
      CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) {
    return {};
  }
  // Measured in bytes: the single unit U+20AC gives n = 3.
  const int n = ::WideCharToMultiByte(CP_UTF8,
                                      0,
                                      wide.data(),
                                      static_cast<int>(wide.size()),
                                      nullptr,
                                      0,
                                      nullptr,
                                      nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8,
                        0,
                        wide.data(),
                        static_cast<int>(wide.size()),
                        out.data(),
                        n,
                        nullptr,
                        nullptr);
  return out;
}

std::string MessageText(DWORD code, HMODULE module) {
  // Without IGNORE_INSERTS, a message containing %1 would need arguments, and none are passed.
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                FORMAT_MESSAGE_IGNORE_INSERTS;
  if (module != nullptr) {
    flags |= FORMAT_MESSAGE_FROM_HMODULE;
  }
  wchar_t* buf = nullptr;
  // ALLOCATE_BUFFER makes the call store a pointer in buf, hence the cast and the LocalFree below.
  const DWORD n = ::FormatMessageW(flags,
                                   module,
                                   code,
                                   MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT),
                                   reinterpret_cast<wchar_t*>(&buf),
                                   0,
                                   nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    text = Narrow(std::wstring_view(buf, n));
  }
  if (buf != nullptr) {
    ::LocalFree(buf);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' ||
                           text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return util::LowerFirst(text);
}

std::string ErrorText(DWORD code) {
  std::string text = MessageText(code, nullptr);
  // A code without message text still yields its number.
  return text.empty() ? "windows error " + std::to_string(code) : text;
}

util::Error PathError(std::string_view op,
                      const std::string& path,
                      DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      // A malformed name cannot exist either, so it is reported as not existing.
      return util::Errorf("%s %s: %w", op, path, util::Err(kErrNotExist));
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return util::Errorf("%s %s: %w", op, path, util::Err(kErrExist));
    default:
      return util::Error::New(std::string(op) + " " + path + ": " +
                              ErrorText(code));
  }
}

std::string Getenv(const wchar_t* name) {
  std::vector<wchar_t> buf(256);
  for (;;) {
    const DWORD n = ::GetEnvironmentVariableW(
        name, buf.data(), static_cast<DWORD>(buf.size()));
    // Zero also covers a variable that is set but empty.
    if (n == 0) {
      return {};
    }
    // On success n leaves out the terminator; when the buffer is too small it is the size needed,
    // terminator included. A 300-character value returns 301 first, then 300 after the resize.
    // Looping covers a value that grows between calls.
    if (n < buf.size()) {
      return Narrow(std::wstring_view(buf.data(), n));
    }
    buf.resize(n);
  }
}

std::chrono::system_clock::time_point FromFileTime(const FILETIME& ft) {
  // 100-nanosecond ticks since 1601-01-01; the Unix epoch is 11644473600 s
  // later.
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // Signed ticks let instants before 1970 come out negative after the subtraction;
  // 116444736000000000 ticks give exactly the Unix epoch.
  const auto since_1601 =
      std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>(
          static_cast<std::int64_t>(ticks));
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          since_1601 - std::chrono::seconds(11644473600LL)));
}

}  // namespace pm::platform::win
