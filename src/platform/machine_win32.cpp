#include "platform/machine.hpp"
#include "platform/windows_support.hpp"
#include "util/error.hpp"

#include <array>

namespace pm::platform {

util::Result<std::string> MachineID() {
  std::array<wchar_t, 128> value{};
  DWORD size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  const LSTATUS st = ::RegGetValueW(HKEY_LOCAL_MACHINE,
                                    L"SOFTWARE\\Microsoft\\Cryptography",
                                    L"MachineGuid",
                                    RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY,
                                    nullptr,
                                    value.data(),
                                    &size);
  if (st != ERROR_SUCCESS || value[0] == L'\0') {
    return util::Errorf("this system has no MachineGuid: %s",
                        win::ErrorText(static_cast<DWORD>(st)));
  }
  return win::Narrow(value.data());
}

}  // namespace pm::platform
