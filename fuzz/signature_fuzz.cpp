// A release signature as downloaded: its base64 text and the DER it holds.
// DER is read strictly, so a signature that converts to r‖s converts back to
// exactly the same bytes, and every platform accepts the same signatures.
#include "platform/signature.hpp"
#include "selfupdate/manifest.hpp"

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text = pm::fuzz::Text(data, size);
  if (auto raw = pm::platform::SignatureDerToRaw(text)) {
    pm::fuzz::Check(raw->size() == pm::platform::kP256RawSignatureBytes,
                    "r and s of 32 bytes each");
    pm::fuzz::Check(pm::platform::SignatureRawToDer(*raw) == text,
                    "a signature read as DER is written back unchanged");
  }
  if (auto bytes = pm::selfupdate::DecodeBase64(text)) {
    const std::size_t pad = (text.size() > 0 && text.back() == '=') +
                            (text.size() > 1 && text[text.size() - 2] == '=');
    pm::fuzz::Check(bytes->size() == text.size() / 4 * 3 - pad,
                    "three bytes for every four characters, less the padding");
  }
  return 0;
}
