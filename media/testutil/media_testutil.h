#pragma once
// Helpers for the media tests: a temporary folder, whole-file I/O, running the Debian encoders
// (no shell in between, so file names go through untouched) and a reference SHA-1.

#include <fcntl.h>
#include <iconv.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tessor::media_test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessor-media-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("could not write " + path);
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs a program found on PATH with its output discarded; returns its exit status.
inline int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the command and fails loudly when it does not succeed.
inline void mustRun(const std::vector<std::string>& argv) {
  if (run(argv) != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    throw std::runtime_error("command failed: " + cmd);
  }
}

// A short, low-rate sine tone: quick to make and to encode.
inline void makeWav(const std::string& path, double seconds = 1.0, int rate = 8000, int channels = 1) {
  mustRun({"sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), "-b", "16", path, "synth",
           std::to_string(seconds), "sine", "440"});
}

// A tiny PNG picture of one colour.
inline void makePng(const std::string& path, const std::string& color = "red") {
  mustRun({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=" + color + ":s=4x4",
           "-frames:v", "1", path});
}

// Runs a python3-mutagen script (Debian's python, which has the module) with arguments.
inline void mutagen(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  mustRun(argv);
}

// A FLAC file of a short tone with Vorbis comments ("KEY=value") and pictures, in order.
inline void makeFlac(const TempDir& dir, const std::string& path, const std::vector<std::string>& tags,
                     const std::vector<std::string>& pictures = {}, double seconds = 1.0) {
  const std::string wav = dir / "flac-source.wav";
  makeWav(wav, seconds);
  std::vector<std::string> cmd = {"flac", "-s", "-f", "-o", path};
  for (const auto& t : tags) {
    cmd.push_back("-T");
    cmd.push_back(t);
  }
  for (const auto& p : pictures) cmd.push_back("--picture=" + p);
  cmd.push_back(wav);
  mustRun(cmd);
}

// An MP3 file of a short tone made by lame with the given options (tags, tag kinds).
inline void makeMp3(const TempDir& dir, const std::string& path, const std::vector<std::string>& options,
                    double seconds = 1.0) {
  const std::string wav = dir / "mp3-source.wav";
  makeWav(wav, seconds);
  std::vector<std::string> cmd = {"lame", "--quiet", "-b", "32"};
  cmd.insert(cmd.end(), options.begin(), options.end());
  cmd.push_back(wav);
  cmd.push_back(path);
  mustRun(cmd);
}

// Any format ffmpeg can write, with metadata given as "key=value".
inline void makeWithFfmpeg(const TempDir& dir, const std::string& path, const std::vector<std::string>& codec,
                           const std::vector<std::string>& metadata, double seconds = 1.0) {
  const std::string wav = dir / "ffmpeg-source.wav";
  makeWav(wav, seconds, 22050);
  std::vector<std::string> cmd = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", wav};
  cmd.insert(cmd.end(), codec.begin(), codec.end());
  for (const auto& m : metadata) {
    cmd.push_back("-metadata");
    cmd.push_back(m);
  }
  cmd.push_back(path);
  mustRun(cmd);
}

// UTF-8 text in a legacy charset (iconv's names), for test data.
inline std::string encodeAs(const std::string& utf8, const char* charset) {
  iconv_t cd = iconv_open(charset, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error(std::string("no charset ") + charset);
  std::string in = utf8, out(utf8.size() * 4 + 16, '\0');
  char* src = in.data();
  char* dst = out.data();
  std::size_t srcLeft = in.size(), dstLeft = out.size();
  const std::size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
  iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1)) throw std::runtime_error(std::string("cannot encode in ") + charset);
  out.resize(out.size() - dstLeft);
  return out;
}

inline std::string sha1(const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

inline std::string le32(std::uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

}  // namespace tessor::media_test
