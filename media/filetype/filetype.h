#pragma once
// Which files the uploader treats as audio: by extension when a folder is walked, by the
// leading bytes when the upload engine takes a file, and by extension again for the formats
// that have no usable signature.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tessor::filetype {

// How many leading bytes of a file `IsAudio` looks at; shorter files are padded with zeros.
inline constexpr std::size_t kHeadSize = 261;

// The extension as a path gives it (".FLAC", "flac"): lower-cased, one leading dot removed,
// looked up among the 46 supported extensions.
bool IsAllowed(std::string_view ext);

// True when the buffer begins like an audio file of a kind the uploader takes.
bool IsAudio(std::span<const std::uint8_t> buf);
inline bool IsAudio(std::string_view buf) {
  return IsAudio(std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size()));
}

// Formats that are taken on their extension alone (tracker modules, console music, RealAudio...).
bool IsPartiallySupported(std::string_view ext);

}  // namespace tessor::filetype
