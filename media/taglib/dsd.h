#pragma once
// Readers of the two DSD formats that TagLib 1.13 does not know: DSF (Sony) with its ID3v2 tag
// at the metadata pointer, and DSDIFF (Philips) with an "ID3 " chunk or, failing that, the title
// and artist of its edited-master chunk. They only read: saving reports failure.

#include <taglib/audioproperties.h>
#include <taglib/id3v2tag.h>
#include <taglib/tfile.h>

#include <memory>

namespace tessor::taglib::dsd {

class Properties : public TagLib::AudioProperties {
 public:
  explicit Properties(ReadStyle style) : AudioProperties(style) {}
  int length() const override { return lengthInMilliseconds_ / 1000; }
  int bitrate() const override { return bitrate_; }
  int sampleRate() const override { return sampleRate_; }
  int channels() const override { return channels_; }

  // From the sample count per channel (or a frame count and rate for DST-compressed sound).
  void set(int sampleRate, int channels, long long lengthInMilliseconds) {
    sampleRate_ = sampleRate;
    channels_ = channels;
    lengthInMilliseconds_ = static_cast<int>(std::min<long long>(lengthInMilliseconds, INT32_MAX));
    // One bit per sample and channel, in kilobits per second.
    bitrate_ = static_cast<int>(static_cast<long long>(sampleRate) * channels / 1000);
  }

 private:
  int sampleRate_ = 0;
  int channels_ = 0;
  int bitrate_ = 0;
  int lengthInMilliseconds_ = 0;
};

// What both readers share: an ID3v2 tag (empty when the file has none) and the audio properties.
class DSDFile : public TagLib::File {
 public:
  TagLib::Tag* tag() const override { return tag_.get(); }
  TagLib::ID3v2::Tag* ID3v2Tag() const { return tag_.get(); }
  TagLib::AudioProperties* audioProperties() const override { return props_.get(); }
  bool save() override { return false; }

 protected:
  explicit DSDFile(TagLib::FileName name) : TagLib::File(name) {}
  std::unique_ptr<TagLib::ID3v2::Tag> tag_;
  std::unique_ptr<Properties> props_;
};

class DSFFile : public DSDFile {
 public:
  DSFFile(TagLib::FileName name, bool readProperties, Properties::ReadStyle style);

 private:
  void read(bool readProperties, Properties::ReadStyle style);
};

class DSDIFFFile : public DSDFile {
 public:
  DSDIFFFile(TagLib::FileName name, bool readProperties, Properties::ReadStyle style);

 private:
  void read(bool readProperties, Properties::ReadStyle style);
};

// Registers both readers with TagLib's file factory (by the extensions dsf and dff). Call once,
// before any file is opened, under the tag reader's lock.
void registerResolvers();

}  // namespace tessor::taglib::dsd
