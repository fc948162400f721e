#include "platform/args.hpp"
#include "platform/windows_support.hpp"

#include <shellapi.h>

#include <string>
#include <vector>

namespace pm::platform {

struct Utf8Args::Impl {
  std::vector<std::string> args;
  std::vector<char*> pointers;
  UINT old_output_cp = 0;
};

Utf8Args::Utf8Args(int argc, char** argv)
    : argCount(argc), argValues(argv), impl(std::make_unique<Impl>()) {
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wide != nullptr) {
    for (int i = 0; i < n; ++i) {
      impl->args.push_back(win::Narrow(wide[i]));
    }
    ::LocalFree(wide);
    for (auto& a : impl->args) {
      impl->pointers.push_back(a.data());
    }
    impl->pointers.push_back(nullptr);
    argCount = n;
    argValues = impl->pointers.data();
  }
  // Our texts are UTF-8 ("—", "…", user paths). The code page belongs to the
  // console, which outlives us, so the old one is put back at the end.
  impl->old_output_cp = ::GetConsoleOutputCP();
  if (impl->old_output_cp != 0) {
    ::SetConsoleOutputCP(CP_UTF8);
  }
}

Utf8Args::~Utf8Args() {
  if (impl->old_output_cp != 0) {
    ::SetConsoleOutputCP(impl->old_output_cp);
  }
}

}  // namespace pm::platform
