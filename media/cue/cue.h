#pragma once
// A strict CUE sheet parser: files, tracks, indexes and times, and from the durations the caller
// gives for the files, each track's start and end in seconds. The first line it cannot accept
// ends the parse with an error that names the line.

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tessor::cue {

// The most a sheet file may hold: sheets take a few KiB, even for discs of many tracks.
inline constexpr size_t kMaxSheetBytes = size_t{4} << 20;

// The three word tables share one numbering; 0 is unused.
enum FileType { BINARY = 1, MOTOROLA = 2, AIFF = 3, WAVE = 4, MP3 = 5 };
enum TrackDataType { AUDIO = 6, CDG, MODE1_2048, MODE1_2352, MODE2_2336, MODE2_2352, CDI_2336, CDI_2352 };
enum TrackFlag { DCP = 14, FOUR_CH, PRE, SCMS };

struct Time {
  int Min = 0;
  int Sec = 0;
  int Frames = 0;  // 75 to the second
  double Seconds() const { return Frames / 75.0 + Min * 60.0 + Sec; }
  bool operator==(const Time&) const = default;
};

struct Index {
  int Number = 0;
  cue::Time Time;
};

struct Track {
  int Number = 0;
  TrackDataType DataType = AUDIO;
  std::string Title, Performer, Songwriter;
  std::vector<TrackFlag> Flags;
  std::string Isrc;
  std::vector<Index> Indexes;
  cue::Time Pregap, Postgap;
  double StartPosition = 0;
  double EndPosition = 0;

  // The only index's time; with two or more, the second index's (INDEX 01 after INDEX 00).
  cue::Time StartTime() const;
  double Duration() const { return EndPosition - StartPosition; }
};

struct File {
  std::string Name;
  FileType Type = WAVE;
  std::vector<Track> Tracks;
  double Duration = 0;  // seconds, from the caller
};

struct Sheet {
  std::string Catalog, Performer, Title, Songwriter;
  std::vector<std::string> Comments;
  std::string CdTextFile;
  std::vector<File> Files;

  // Of the first file whose name without its extension equals `name` without its extension.
  int FileTrackCount(std::string_view name) const;
  std::vector<Track> FileTracks(std::string_view name) const;
  int TracksCount() const;
  // Gives the i-th FILE the length durations[i] in seconds (a file past the list keeps its own)
  // and places every track from the lengths: it ends where the next track of its file starts,
  // the last one at its file's end, and never before its own start.
  void SetDurations(const std::vector<double>& durations);
};

// Reads a whole sheet; durations[i] is the length in seconds of the i-th FILE. A UTF-8
// byte-order mark at the start is dropped. Track ends never come before their starts.
Result<Sheet> Parse(std::istream& in, const std::vector<double>& durations);
Result<Sheet> Parse(std::string_view text, const std::vector<double>& durations);

// The name without the extension of its last path element ("/" or "\" separate elements).
std::string_view withoutExtension(std::string_view name);

}  // namespace tessor::cue
