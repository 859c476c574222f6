/*
 * Runs the update command: fetches a manifest, picks the entry for this target, checks its
 * signature, downloads the file and, when allowed, swaps it in for the running executable. The
 * signature covers the hash and the hash covers the bytes, so the signature is checked before the
 * download and the hash after it, then once more on the staged copy. Files are written under
 * temporary names and renamed only once they pass, so a failure leaves the earlier file in place.
 * Locks on partial downloads let runs at the same time clean up without removing each other's
 * work.
 */
#include "update/command.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/state_dir.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/fd.hpp"
#include "platform/termination.hpp"
#include "update/curl.hpp"

namespace qv::update {

namespace fs = std::filesystem;

namespace {

// Size of one read while hashing or copying.
constexpr size_t kChunk = 65536;

struct Text {
  std::string_view english, chinese;
  std::string_view in(UiLanguage lang) const { return pick(lang, english, chinese); }
};

constexpr Text kChecking{"Checking update manifest:", "正在检查升级清单："};
constexpr Text kFallingBack{"Primary manifest unreachable, trying:", "主升级清单不可达，改用："};
constexpr Text kUpToDate{"Quorvane is already up to date:", "Quorvane 已是最新版本："};
constexpr Text kDownloading{"Downloading", "正在下载"};
constexpr Text kVerified{"Checksum verified.", "校验通过。"};
constexpr Text kUpdated{"Quorvane updated to", "Quorvane 已升级到"};
constexpr Text kKept{"Downloaded update:", "升级文件已下载："};
constexpr Text kOfficialNotice{
    "Install it manually, or publish a direct non-Windows binary to enable self-replacement.",
    "请手动安装；非 Windows 直连二进制可启用自动替换。"};
constexpr Text kOtherHostNotice{
    "This manifest is not an official Quorvane host, so the downloaded file was not installed. Install it manually or "
    "rerun with the default manifest URL.",
    "该升级清单不是 Quorvane 官方地址，已下载但未自动替换。请手动安装，或使用默认清单地址重试。"};

// Takes the error number as an argument, so callers can save errno before a close or unlink
// overwrites it.
Error os_error(int err, const std::string& context) { return Error(describe_os_error(err)).context(context); }

bool is_name_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_';
}

// Strict padded standard base64; the buffer is sized from the input, whatever it decodes to.
Result<std::vector<unsigned char>> decode_base64(std::string_view text) {
  // libsodium 1.0.18 takes every byte from 0x80 up for a digit.
  if (find_non_ascii(text)) return fail("not valid padded standard base64");
  // Three bytes for each four digits, plus three so that even empty input gets a buffer. A 64-byte
  // signature is 88 characters, which gives 66 + 3 = 69 bytes.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  // With no ignore set and no end pointer, whitespace or anything left over after the padding
  // makes the call fail.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return fail("not valid padded standard base64");
  }
  out.resize(len);
  return out;
}

// Removes a file on every path out of a scope unless kept.
class RemoveUnlessKept {
 public:
  // Create the guard only once the file is known to be ours, since it removes whatever stands at
  // the path.
  explicit RemoveUnlessKept(fs::path path) : path_(std::move(path)) {}
  RemoveUnlessKept(const RemoveUnlessKept&) = delete;
  RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
  ~RemoveUnlessKept() {
    if (!kept_) ::unlink(path_.c_str());
  }
  // To be called after a successful rename: the old name is no longer ours, and a file made there
  // since must not be removed.
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

// Attempts at a download file before giving up, should other runs' sweeps keep taking ours.
constexpr int kDownloadFileAttempts = 8;
// mkostemp's "XXXXXX".
constexpr size_t kUniqueSuffix = 6;

// Inode numbers repeat across filesystems, so the device has to match too.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// ".{derived name}.{6 letters or digits}", the name make_download_file gives.
bool is_partial_download_name(std::string_view name) {
  // The shortest match has 9 characters: two dots, one character of derived name and six of
  // suffix. This also makes front() and back() below valid.
  if (name.size() < 3 + kUniqueSuffix || name[0] != '.' || name[name.size() - kUniqueSuffix - 1] != '.') return false;
  std::string_view derived = name.substr(1, name.size() - kUniqueSuffix - 2);
  std::string_view unique = name.substr(name.size() - kUniqueSuffix);
  auto alnum = [](char c) { return is_name_char(c) && c != '-' && c != '.' && c != '_'; };
  // Derived names have '-', '.' and '_' trimmed from both ends, so a name that starts or ends with
  // one of them is not ours.
  return alnum(derived.front()) && alnum(derived.back()) && std::all_of(derived.begin(), derived.end(), is_name_char) &&
         std::all_of(unique.begin(), unique.end(), alnum);
}

// A run killed mid-download (SIGKILL, a crash, a power cut) leaves its partial file behind; the
// next run removes it. A run still downloading holds its file's flock, so its file stays.
// Best effort: what cannot be removed is left for the run after.
void remove_partial_downloads(const StateDir& folder) {
  // fdopendir takes over the descriptor and closedir closes it, so it gets a duplicate and the
  // folder's own stays open.
  int scan = ::dup(folder.fd());
  if (scan < 0) return;
  DIR* dir = ::fdopendir(scan);
  if (!dir) {
    ::close(scan);
    return;
  }
  // Collected first, so that files are not removed while the directory is being read.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    if (is_partial_download_name(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps a FIFO with a matching name from blocking
    // the open.
    platform::Fd file(::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat held {};
    struct stat named {};
    if (!file.valid() || ::fstat(file.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    // A failed lock means another run is using the file. When it succeeds, the lock is held until
    // `file` closes at the end of this round, after the removal.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Still the file that was locked, not one made since under the same name.
    if (::fstatat(folder.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(held, named)) continue;
    ::unlinkat(folder.fd(), name.c_str(), 0);
  }
}

struct DownloadFile {
  fs::path path;
  platform::Fd lock;  // flock held while the download runs
};

// An empty private file beside `destination` for curl to fill: a leading '.', which no derived
// name has, so a half-written download never takes the name of a verified one.
Result<DownloadFile> make_download_file(const fs::path& destination) {
  // In the destination's own folder, so the final rename stays within one filesystem. For
  // "app.bin" the pattern is ".app.bin.XXXXXX".
  const std::string pattern =
      (destination.parent_path() / ("." + destination.filename().string() + ".XXXXXX")).string();
  std::string tmpl;
  for (int attempt = 0; attempt < kDownloadFileAttempts; ++attempt) {
    // mkostemp overwrites the X's in place, so each attempt starts from a fresh copy.
    tmpl = pattern;
    platform::Fd file(::mkostemp(tmpl.data(), O_CLOEXEC));  // mode 0600
    if (!file.valid()) return fail(os_error(errno, fmt::format("failed to create {}", tmpl)));
    if (::flock(file.get(), LOCK_EX) != 0) {
      int err = errno;
      ::unlink(tmpl.c_str());
      return fail(os_error(err, fmt::format("failed to create {}", tmpl)));
    }
    // Another run's sweep may have removed it before it was locked: then make another.
    struct stat held {};
    struct stat named {};
    // A missing name or a different inode means the file was swept between creation and lock.
    // `file` then closes, which drops the useless lock, and the loop tries again.
    if (::fstat(file.get(), &held) == 0 && ::lstat(tmpl.c_str(), &named) == 0 && same_file(held, named)) {
      return DownloadFile{fs::path(tmpl), std::move(file)};
    }
  }
  // Reached only when every attempt lost its file, hence "no such file" as the reason.
  return fail(os_error(ENOENT, fmt::format("failed to create {}", tmpl)));
}

// Copies from the current position of `from` to its end. Neither descriptor is closed here; that
// stays with the caller.
Result<void> copy_into(int from, int to, const fs::path& staged) {
  std::vector<char> buf(kChunk);
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno, fmt::format("failed to stage {}", staged.string())));
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      // A write may take less than asked: if 40000 of 65536 bytes go out, the next round writes
      // the other 25536 from offset 40000.
      ssize_t w = ::write(to, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(os_error(errno, fmt::format("failed to stage {}", staged.string())));
      done += w;
    }
  }
}

// Each line goes out at once: curl writes to the same terminal in between. Values come from the
// manifest's host: their controls are shown escaped.
void line(std::ostream& out, std::string_view label, std::string_view value) {
  out << label << ' ' << escape_controls(value) << '\n' << std::flush;
}

}  // namespace

// Builds a plain file name from the part of the URL after the last slash. "dl/app v2.bin?x=1"
// gives "app-v2.bin-x-1": characters outside the allowed set become '-', so the query stays as
// part of the name.
std::string download_file_name(std::string_view url, std::string_view target) {
  auto slash = url.rfind('/');
  std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
  std::string name;
  for (size_t i = 0; i < last.size(); ++i) {
    auto b = static_cast<unsigned char>(last[i]);
    if (b < 0x80) {
      name += is_name_char(last[i]) ? last[i] : '-';
      continue;
    }
    // One '-' for a whole character: skip its continuation bytes.
    name += '-';
    while (i + 1 < last.size() && (static_cast<unsigned char>(last[i + 1]) & 0xC0) == 0x80) ++i;
  }
  // Trimming the front means a derived name cannot start with a dot and so cannot look like a
  // partial download. A last part that is empty or ".." has nothing left and gets the name built
  // from the target.
  auto first = name.find_first_not_of("-._");
  if (first == std::string::npos) return fmt::format("quorvane-{}", target);
  auto end = name.find_last_not_of("-._");
  return name.substr(first, end - first + 1);
}

// These are the exact bytes the signature covers, final newline included, so any change to the
// layout makes existing signatures fail. Version and target are part of them, so a signature for
// one release or platform does not fit another. The hash is lowercased so that its spelling in the
// manifest does not matter.
std::string signed_update_message(std::string_view label, std::string_view version, std::string_view target,
                                  std::string_view sha256) {
  return fmt::format("{}\n{}\n{}\n{}\n", label, version, target, to_lower_ascii(sha256));
}

// Checks the key before the signature, so a build with a missing or broken key reports that and
// does not blame the download.
Result<void> verify_update_signature(const UpdateSettings& settings, std::string_view version,
                                     const CliUpdateDownload& entry) {
  std::string_view key_text = trim_unicode_white_space(settings.pinned_key);
  if (key_text.empty()) return fail(Error("this build has no update key").context("invalid pinned update key"));
  auto key = decode_base64(key_text);
  if (!key) return fail(std::move(key).error().context("invalid pinned update key"));
  if (!entry.signature) return fail("update download is not signed");
  auto signature = decode_base64(*entry.signature);
  if (!signature) return fail(std::move(signature).error().context("invalid update signature"));
  std::string message = signed_update_message(settings.signature_label, version, entry.target, entry.sha256);
  // The sizes come first because the verify call reads fixed lengths, 64 bytes of signature and 32
  // of key, through bare pointers. sodium_init returns 1 when already initialised, so only a
  // negative result is a failure.
  if (key->size() != crypto_sign_PUBLICKEYBYTES || signature->size() != crypto_sign_BYTES || sodium_init() < 0 ||
      crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key->data()) != 0) {
    return fail("update signature verification failed");
  }
  return {};
}

// Hashes the file in chunks, so memory use does not grow with the download.
Result<void> verify_file_sha256(const fs::path& path, std::string_view expected) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno, fmt::format("failed to open {}", path.string())));
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> buf(kChunk);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(os_error(err, fmt::format("failed to read {}", path.string())));
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buf.data(), static_cast<unsigned long long>(n));
  }
  ::close(fd);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  // Two digits per byte and the terminator sodium_bin2hex writes: 32 * 2 + 1 = 65.
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  if (!equal_ignoring_ascii_case(expected, hex)) {
    return fail(fmt::format("checksum mismatch: expected {}, got {}", expected, hex));
  }
  return {};
}

Result<void> check_download_size(const fs::path& path, std::optional<uint64_t> expected) {
  // A manifest entry may leave the size out; then there is nothing to compare and the check
  // passes.
  if (!expected) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(os_error(errno, fmt::format("failed to stat {}", path.string())));
  auto actual = static_cast<uint64_t>(st.st_size);
  if (actual != *expected) return fail(fmt::format("download size mismatch: expected {}, got {}", *expected, actual));
  return {};
}

// Puts a verified copy in place of `executable`. The copy is staged beside it and renamed over it,
// so the name leads to either the whole old file or the whole new one. A process already running
// keeps the old file open. `download` is only read and stays where it is.
Result<void> replace_executable(const fs::path& executable, const fs::path& download, std::string_view sha256) {
  // A fixed name, so one left by an earlier run is removed first. Being in the same folder lets
  // the later rename be atomic.
  fs::path staged = executable;
  staged += ".new";
  const std::string staged_text = staged.string();
  ::unlink(staged.c_str());
  struct stat exe_st {};
  if (::stat(executable.c_str(), &exe_st) != 0) {
    return fail(os_error(errno, fmt::format("failed to stage {}", staged_text)));
  }
  int in = ::open(download.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(os_error(errno, fmt::format("failed to stage {}", staged_text)));
  // O_EXCL makes the open fail if anything has appeared under the name since the unlink. The file
  // stays private until the real mode is set.
  int out = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return fail(os_error(err, fmt::format("failed to stage {}", staged_text)));
  }
  // Set up only after the exclusive create succeeded, so a failed open does not remove a file made
  // by someone else.
  RemoveUnlessKept cleanup(staged);
  auto copied = copy_into(in, out, staged);
  ::close(in);
  // Done after the copy because writing can clear the setuid and setgid bits. The mask drops the
  // file type: 0100755 becomes 0755. Unlike the mode given to open, this one is not cut by the
  // umask.
  if (copied && ::fchmod(out, exe_st.st_mode & 07777) != 0) {
    copied = fail(os_error(errno, fmt::format("failed to stage {}", staged_text)));
  }
  if (!copied) {
    ::close(out);
    return copied;
  }
  // The data must reach the disk before the rename, or a crash could leave the executable's name
  // on an incomplete file.
  if (::fsync(out) != 0) {
    int err = errno;
    ::close(out);
    return fail(os_error(err, fmt::format("failed to sync {}", staged_text)));
  }
  ::close(out);
  // What goes in must still be what was signed, byte for byte.
  if (auto same = verify_file_sha256(staged, sha256); !same) return same;
  if (::rename(staged.c_str(), executable.c_str()) != 0) {
    return fail(os_error(errno, fmt::format("failed to replace {}", executable.string())));
  }
  cleanup.keep();
  // A bare file name has an empty parent path, which stands for the current directory.
  int dir = ::open(executable.parent_path().empty() ? "." : executable.parent_path().c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);  // the rename itself survives a crash; failing here changes nothing
    ::close(dir);
  }
  return {};
}

Result<void> replace_current_exe(const fs::path& download, std::string_view sha256) {
  std::error_code ec;
  // The link gives the real file, so a program started through a symlink has its target replaced
  // and the symlink left alone.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error(describe_os_error(ec.value())).context("failed to locate current executable"));
  // The kernel marks a running program whose file was removed or renamed over.
  constexpr std::string_view kDeleted = " (deleted)";
  std::string text = exe.string();
  // The length is compared first because the subtraction would wrap around for a shorter path.
  if (text.size() >= kDeleted.size() && text.compare(text.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    return fail(Error(describe_os_error(ENOENT)).context("failed to locate current executable"));
  }
  return replace_executable(exe, download, sha256);
}

// Each step returns its error at once, and the guards below clean up. The version is compared
// before the folder is opened, so a run with nothing to install leaves the disk alone.
Result<void> run_update_command(std::string_view manifest_url, bool download_only, UiLanguage lang,
                                const UpdateCommandIo& io, const UpdateSettings& settings) {
  // Nothing could be verified, so nothing is fetched.
  if (!has_update_key(settings)) return fail("this build has no update key");
  std::ostream& out = *io.out;
  line(out, kChecking.in(lang), manifest_url);
  auto body = fetch_with_curl(manifest_url, kCommandManifestSeconds);
  if (!body) {
    // Only the primary address has a fallback; a failure at any other address given by the user is
    // final.
    if (manifest_url != settings.primary_manifest_url) return fail(std::move(body).error());
    line(out, kFallingBack.in(lang), settings.fallback_manifest_url);
    auto second = fetch_with_curl(settings.fallback_manifest_url, kCommandManifestSeconds);
    // When both fail, the primary's error is the one reported.
    if (!second) return fail(std::move(body).error());
    body = std::move(second);
  }
  auto manifest = read_update_manifest(*body);
  if (!manifest) return fail(std::move(manifest).error().context("invalid update manifest"));
  if (auto ok = check_update_manifest(*manifest); !ok) return ok;
  // Equal and older versions both count as up to date, so the command does not downgrade.
  if (compare_versions(manifest->latest_version, settings.current_version) != std::strong_ordering::greater) {
    line(out, kUpToDate.in(lang), settings.current_version);
    return {};
  }
  // Points into `manifest`, which must stay unchanged until the end. The first entry for the
  // target wins.
  const CliUpdateDownload* entry = nullptr;
  for (const auto& d : manifest->downloads) {
    if (d.target == settings.target) {
      entry = &d;
      break;
    }
  }
  if (!entry) return fail(fmt::format("no download for target {}", settings.target));

  auto config_dir = io.config_dir();
  if (!config_dir) return fail(std::move(config_dir).error());
  fs::path folder = *config_dir / "update";
  // Our own folder: made 0700 when absent, refused when a link stands in its place.
  auto made = StateDir::open(folder);
  if (!made) return fail(std::move(made).error());
  remove_partial_downloads(*made);
  fs::path destination = folder / download_file_name(entry->url, settings.target);

  // Nothing is announced for an entry the publisher did not sign.
  if (auto signed_ok = verify_update_signature(settings, manifest->latest_version, *entry); !signed_ok) {
    return signed_ok;
  }
  out << kDownloading.in(lang) << ' ' << escape_controls(manifest->latest_version) << " -> "
      << escape_controls(destination.string()) << '\n'
      << std::flush;
  // From here a termination signal stops curl and removes the partial file before it ends us:
  // `hold` outlives `cleanup`, and the lock outlives the file.
  platform::HeldTermination hold;
  auto temp = make_download_file(destination);
  if (!temp) return fail(std::move(temp).error());
  RemoveUnlessKept cleanup(temp->path);
  // curl writes through the path, while the descriptor in `temp` only holds the lock. The callback
  // lets a pending termination signal stop the transfer.
  if (auto got = download_with_curl(entry->url, temp->path, entry->size_bytes, [&] { return hold.requested(); });
      !got) {
    return got;
  }
  // The signature already covers this hash, so a match ties the downloaded bytes to the signed
  // entry.
  if (auto sum = verify_file_sha256(temp->path, entry->sha256); !sum) return sum;
  if (auto size = check_download_size(temp->path, entry->size_bytes); !size) return size;
  // Replaces an earlier download of the same name in one step; until here that older file was
  // untouched.
  if (::rename(temp->path.c_str(), destination.c_str()) != 0) {
    return fail(os_error(errno, fmt::format("failed to replace {}", destination.string())));
  }
  cleanup.keep();
  out << kVerified.in(lang) << '\n' << std::flush;

  bool replaceable = is_self_replaceable_download(entry->target, entry->kind);
  // Judged by the address asked for, so a run that started at the primary and fell back still
  // passes the primary's address here.
  bool official = is_official_manifest_url(manifest_url, settings.primary_manifest_url, settings.fallback_manifest_url);
  if (!download_only && replaceable && official) {
    // Installs a copy and hashes it again, because the file could have changed under its final
    // name. The download itself stays in the folder.
    if (auto replaced = replace_current_exe(destination, entry->sha256); !replaced) return replaced;
    line(out, kUpdated.in(lang), manifest->latest_version);
    return {};
  }
  line(out, kKept.in(lang), destination.string());
  out << (official ? kOfficialNotice : kOtherHostNotice).in(lang) << '\n' << std::flush;
  return {};
}

}  // namespace qv::update
