#include "media/enca/enca.h"

#include <enca.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace tessor::enca {

const std::vector<std::string>& Languages() {
  static const std::vector<std::string> languages = [] {
    std::vector<std::string> out;
    std::size_t n = 0;
    const char** list = enca_get_languages(&n);
    if (!list) return out;
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(list[i]);
    // The list is ours to free; the names in it belong to enca.
    std::free(static_cast<void*>(list));
    return out;
  }();
  return languages;
}

Result<std::unique_ptr<EncaAnalyser>> EncaAnalyser::New(const std::string& language) {
  const auto& languages = Languages();
  if (std::find(languages.begin(), languages.end(), language) == languages.end()) {
    std::string all;
    for (const auto& l : languages) all += (all.empty() ? "" : "', '") + l;
    return Error::format("invalid language '{}', available languages are: '{}'", language, all);
  }
  const std::string name = language;  // a temporary copy for enca, freed on return
  ::EncaAnalyser a = enca_analyser_alloc(name.c_str());
  if (!a) return Error::format("could not make a charset analyser for language '{}'", language);
  enca_set_threshold(a, 1.38);
  enca_set_multibyte(a, 1);
  enca_set_ambiguity(a, 1);
  enca_set_garbage_test(a, 1);
  return std::unique_ptr<EncaAnalyser>(new EncaAnalyser(language, a));
}

EncaAnalyser::~EncaAnalyser() {
  if (analyser_) enca_analyser_free(analyser_);
}

Result<std::string> EncaAnalyser::FromBytes(std::string_view sample, int style) {
  MutexLock lock(mu_);
  const EncaEncoding enc =
      enca_analyse_const(analyser_, reinterpret_cast<const unsigned char*>(sample.data()), sample.size());
  if (!enca_charset_is_known(enc.charset)) {
    const int err = enca_errno(analyser_);
    const char* text = enca_strerror(analyser_, err);
    return Error::format("error {}: {}", err, text ? text : "");
  }
  const char* name = enca_charset_name(enc.charset, static_cast<EncaNameStyle>(style));
  return std::string(name ? name : "");
}

}  // namespace tessor::enca
