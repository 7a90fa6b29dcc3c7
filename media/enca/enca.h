#pragma once
// A small lockable object around an enca analyser, which guesses the character set of a sample of
// legacy 8-bit text for one language.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"

struct _EncaAnalyserState;

namespace tessor::enca {

// enca's naming style of MIME names: a charset without one has no name (empty text).
inline constexpr int kNameStyleMIME = 5;

// The languages this enca build knows ("be", "bg", ... "zh", and "__" for none), in its order.
const std::vector<std::string>& Languages();

class EncaAnalyser {
 public:
  // "invalid language '<l>', available languages are: '<a>', '<b>', ..." for a language not in
  // the list, compared exactly.
  static Result<std::unique_ptr<EncaAnalyser>> New(const std::string& language);
  ~EncaAnalyser();
  EncaAnalyser(const EncaAnalyser&) = delete;
  EncaAnalyser& operator=(const EncaAnalyser&) = delete;

  // The sample's charset named in `style`; "error <n>: <enca's text>" when enca cannot tell.
  // The analyser stays usable after a failed detection.
  Result<std::string> FromBytes(std::string_view sample, int style) EXCLUDES(mu_);
  Result<std::string> FromString(const std::string& text, int style) { return FromBytes(text, style); }

  void Lock() ACQUIRE(mu_) { mu_.lock(); }
  void Unlock() RELEASE(mu_) { mu_.unlock(); }
  const std::string& Language() const { return language_; }

 private:
  EncaAnalyser(std::string language, _EncaAnalyserState* a) : language_(std::move(language)), analyser_(a) {}
  Mutex mu_;
  std::string language_;
  _EncaAnalyserState* analyser_ PT_GUARDED_BY(mu_);  // enca's analyser keeps state between calls
};

}  // namespace tessor::enca
